// cpp-httplib opened on first use: the member functions of it that the statistics server calls
// are defined here to call the library's own, so this library does not link it. The library's
// classes come from its header; only their out-of-line members need forwarders (the rest is
// inline, and the server's destructor is reached through the library's vtable).
#include "zarn/protocol/rtc/peer/HttplibLibrary.h"

#include <httplib.h>

#include "LazyLibrary.h"

namespace zarn {
namespace {

ZARN_LAZY_LIBRARY(HttplibLibrary, ZARN_HTTPLIB_SONAME)

}  // namespace

std::unique_ptr<httplib::Server> NewHttplibServer() {
  return std::unique_ptr<httplib::Server>(
      lazy::Construct<httplib::Server>(HttplibLibrary(), "_ZN7httplib6ServerC1Ev"));
}

}  // namespace zarn

// Objects exist only once the library is loaded, so the values for a missing function are never
// returned in practice.
using zarn::HttplibLibrary;
using httplib::Request;
using httplib::Response;
using httplib::Server;
using std::string;

ZARN_LAZY_MEMBER(HttplibLibrary, "_ZN7httplib6Server12bind_to_portERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEii",
                 false, bool, Server, bind_to_port,
                 (const string& host, int port, int socket_flags), , (host, port, socket_flags))
ZARN_LAZY_MEMBER(HttplibLibrary, "_ZN7httplib6Server17listen_after_bindEv",
                 false, bool, Server, listen_after_bind, (), , ())
ZARN_LAZY_MEMBER(HttplibLibrary, "_ZN7httplib6Server4stopEv", , void, Server, stop, (), , ())
ZARN_LAZY_MEMBER(HttplibLibrary, "_ZN7httplib6Server18set_socket_optionsESt8functionIFviEE",
                 *this, Server&, Server, set_socket_options,
                 (httplib::SocketOptions options), , (std::move(options)))
ZARN_LAZY_MEMBER(HttplibLibrary, "_ZN7httplib6Server23set_pre_routing_handlerESt8functionIFNS0_15HandlerResponseERKNS_7RequestERNS_8ResponseEEE",
                 *this, Server&, Server, set_pre_routing_handler,
                 (HandlerWithResponse handler), , (std::move(handler)))
ZARN_LAZY_MEMBER(HttplibLibrary, "_ZN7httplib6Server3GetERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt8functionIFvRKNS_7RequestERNS_8ResponseEEE",
                 *this, Server&, Server, Get,
                 (const string& pattern, Handler handler), , (pattern, std::move(handler)))
ZARN_LAZY_MEMBER(HttplibLibrary, "_ZN7httplib6Server7OptionsERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt8functionIFvRKNS_7RequestERNS_8ResponseEEE",
                 *this, Server&, Server, Options,
                 (const string& pattern, Handler handler), , (pattern, std::move(handler)))
ZARN_LAZY_MEMBER(HttplibLibrary, "_ZNK7httplib7Request16get_header_valueERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEm",
                 {}, string, Request, get_header_value, (const string& key, size_t id), const,
                 (key, id))
ZARN_LAZY_MEMBER(HttplibLibrary, "_ZN7httplib8Response10set_headerERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_",
                 , void, Response, set_header, (const string& key, const string& value), ,
                 (key, value))
ZARN_LAZY_MEMBER(HttplibLibrary, "_ZN7httplib8Response11set_contentERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_",
                 , void, Response, set_content,
                 (const string& body, const string& content_type), , (body, content_type))
