#pragma once

// Windows Firewall: the rule API (policy, rule collection, rules) and the older per-profile list
// of authorised applications. The rules and applications live in firewall.json under the root,
// shared by every process. A rule got from the collection is live: each property set on it is
// stored at once; a new rule is stored when added. Names need not be unique: adding a rule of a
// name that exists makes a second one, as the platform does.

#include "win32/Com.h"

namespace win32 {

enum NET_FW_RULE_DIRECTION : LONG { NET_FW_RULE_DIR_IN = 1, NET_FW_RULE_DIR_OUT = 2 };
enum NET_FW_ACTION : LONG { NET_FW_ACTION_BLOCK = 0, NET_FW_ACTION_ALLOW = 1 };
enum NET_FW_IP_VERSION : LONG {
  NET_FW_IP_VERSION_V4 = 0,
  NET_FW_IP_VERSION_V6 = 1,
  NET_FW_IP_VERSION_ANY = 2
};
enum NET_FW_SCOPE : LONG { NET_FW_SCOPE_ALL = 0, NET_FW_SCOPE_LOCAL_SUBNET = 1 };
constexpr LONG NET_FW_IP_PROTOCOL_TCP = 6;
constexpr LONG NET_FW_IP_PROTOCOL_UDP = 17;
constexpr LONG NET_FW_IP_PROTOCOL_ANY = 256;
constexpr LONG NET_FW_PROFILE2_ALL = 0x7fffffff;

constexpr CLSID CLSID_NetFwPolicy2 = {
    0xE2B3C97F, 0x6AE1, 0x41AC, {0x81, 0x7A, 0xF6, 0xF9, 0x21, 0x66, 0xD7, 0xDD}};
constexpr CLSID CLSID_NetFwRule = {
    0x2C5BC43E, 0x3369, 0x4C33, {0xAB, 0x0C, 0xBE, 0x94, 0x69, 0x67, 0x7A, 0xF4}};
constexpr CLSID CLSID_NetFwMgr = {
    0x304CE942, 0x6E39, 0x40D8, {0x94, 0x3A, 0xB9, 0x13, 0xC4, 0x0C, 0x9C, 0xD4}};
constexpr CLSID CLSID_NetFwAuthorizedApplication = {
    0xEC9846B3, 0x2762, 0x4A6B, {0xA2, 0x14, 0x6A, 0xCB, 0x60, 0x34, 0x62, 0xD2}};

struct INetFwRule : IUnknown {
  static constexpr IID kIid = {
      0xAF230D27, 0xBABA, 0x4E42, {0xAC, 0xED, 0xF5, 0x24, 0xF2, 0x2C, 0xFC, 0xE2}};
  virtual HRESULT put_Name(BSTR name) = 0;
  virtual HRESULT put_Description(BSTR description) = 0;
  virtual HRESULT put_ApplicationName(BSTR path) = 0;
  virtual HRESULT put_Protocol(LONG protocol) = 0;
  virtual HRESULT put_Profiles(LONG profiles) = 0;
  virtual HRESULT put_Action(NET_FW_ACTION action) = 0;
  virtual HRESULT put_Direction(NET_FW_RULE_DIRECTION direction) = 0;
  virtual HRESULT put_Enabled(VARIANT_BOOL enabled) = 0;
};

struct INetFwRules : IUnknown {
  static constexpr IID kIid = {
      0x9C4C6277, 0x5027, 0x441E, {0xAF, 0xAE, 0xCA, 0x1F, 0x54, 0x2D, 0xA0, 0x09}};
  // The first rule of the name; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when there is none.
  virtual HRESULT Item(BSTR name, INetFwRule** rule) = 0;
  virtual HRESULT Add(INetFwRule* rule) = 0;
};

struct INetFwPolicy2 : IUnknown {
  static constexpr IID kIid = {
      0x98325047, 0xC671, 0x4174, {0x8D, 0x81, 0xDE, 0xFC, 0xD3, 0xF0, 0x31, 0x86}};
  virtual HRESULT get_Rules(INetFwRules** rules) = 0;
};

struct INetFwAuthorizedApplication : IUnknown {
  static constexpr IID kIid = {
      0xB5E64FFA, 0xC2C5, 0x444E, {0xA3, 0x01, 0xFB, 0x5E, 0x00, 0x01, 0x80, 0x50}};
  virtual HRESULT put_Name(BSTR name) = 0;
  virtual HRESULT put_ProcessImageFileName(BSTR path) = 0;
  virtual HRESULT put_IpVersion(NET_FW_IP_VERSION version) = 0;
  virtual HRESULT put_Scope(NET_FW_SCOPE scope) = 0;
  virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;
};

struct INetFwAuthorizedApplications : IUnknown {
  static constexpr IID kIid = {
      0x644EFD52, 0xCCF9, 0x486C, {0x97, 0xA2, 0x39, 0xF3, 0x52, 0x57, 0x0B, 0x30}};
  // The application of the image path (ignoring case); HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
  // when it is not listed.
  virtual HRESULT Item(BSTR imageFileName, INetFwAuthorizedApplication** app) = 0;
  // Adds the application, replacing one of the same image path.
  virtual HRESULT Add(INetFwAuthorizedApplication* app) = 0;
};

struct INetFwProfile : IUnknown {
  static constexpr IID kIid = {
      0x174A0DDA, 0xE9F9, 0x449D, {0x99, 0x3B, 0x21, 0xAB, 0x66, 0x7C, 0xA4, 0x56}};
  virtual HRESULT get_AuthorizedApplications(INetFwAuthorizedApplications** apps) = 0;
};

struct INetFwPolicy : IUnknown {
  static constexpr IID kIid = {
      0xD46D2478, 0x9AC9, 0x4008, {0x9D, 0xC7, 0x55, 0x49, 0xA7, 0xE8, 0x5A, 0x9A}};
  virtual HRESULT get_CurrentProfile(INetFwProfile** profile) = 0;
};

struct INetFwMgr : IUnknown {
  static constexpr IID kIid = {
      0xF7898AF5, 0xCAC4, 0x4632, {0xA2, 0xEC, 0xDA, 0x06, 0xE5, 0x11, 0x1A, 0xF2}};
  virtual HRESULT get_LocalPolicy(INetFwPolicy** policy) = 0;
};

}  // namespace win32
