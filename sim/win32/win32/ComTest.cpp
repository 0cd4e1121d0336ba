/*
 * Exercises COM through its public calls and checks the outcome through the control functions in
 * `win32::sim`. Each test enters an apartment on its own thread, activates classes, walks from
 * object to object through out-pointers, and leaves the apartment as often as it entered.
 * Reference counting is checked from outside: once a test has released what it was handed,
 * `LiveObjects()` must be 0. The tests share one process, so an unbalanced apartment or a leaked
 * object in one would show up in the next.
 */
#include "win32/Com.h"

#include <gtest/gtest.h>

#include <thread>

#include "win32/AudioSim.h"
#include "win32/ComSim.h"
#include "win32/FirewallSim.h"

namespace win32 {
namespace {

// googletest builds a new fixture for each test, so `root_` is constructed before the body runs
// and destroyed after it.
class ComTest : public ::testing::Test {
 protected:
  sim::ScopedSimRoot root_;
};

TEST_F(ComTest, ApartmentsCountEverySuccessAndRefuseTheOtherKind) {
  // The balance spans every thread of the process, so the test compares against a starting value
  // instead of assuming 0.
  const int before = sim::ComBalance();
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  // S_OK and S_FALSE both count, the refused mode does not: three calls, two to balance.
  EXPECT_EQ(sim::ComBalance(), before + 2);
  std::thread([] {
    // Apartments belong to threads: another thread starts fresh.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  }).join();
  // One call for each success above. Leaving the thread initialised would also break a later test
  // that expects CO_E_NOTINITIALIZED.
  CoUninitialize();
  CoUninitialize();
  EXPECT_EQ(sim::ComBalance(), before);
}

TEST_F(ComTest, ActivationNeedsAnApartmentAndAKnownClass) {
  void* object = nullptr;
  // Has to come before CoInitializeEx, while this thread is still in no apartment.
  EXPECT_EQ(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, INetFwPolicy2::kIid,
                             &object),
            CO_E_NOTINITIALIZED);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  const CLSID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_ALL, IUnknown::kIid, &object),
            REGDB_E_CLASSNOTREG);
  // The class is known but does not answer this interface. The failed activation must leave a null
  // pointer and no surviving object, which the `LiveObjects()` check below confirms.
  EXPECT_EQ(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_ALL, INetFwRule::kIid, &object),
            E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  // The fault fires only for a call whose subject equals "NetFwMgr", the class's name.
  sim::FailNext("CoCreateInstance", static_cast<uint32_t>(E_ACCESSDENIED), {.subject = "NetFwMgr"});
  EXPECT_EQ(CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_ALL, INetFwMgr::kIid, &object),
            E_ACCESSDENIED);
  EXPECT_EQ(sim::LiveObjects(), 0);
  CoUninitialize();
}

TEST_F(ComTest, RulesAreStoredLiveAndAuthorisedAppsReplaceByImage) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  INetFwPolicy2* policy = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, INetFwPolicy2::kIid,
                             reinterpret_cast<void**>(&policy)),
            S_OK);
  INetFwRules* rules = nullptr;
  ASSERT_EQ(policy->get_Rules(&rules), S_OK);
  INetFwRule* rule = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, INetFwRule::kIid,
                             reinterpret_cast<void**>(&rule)),
            S_OK);
  BSTR name = SysAllocString(u"Rule");
  EXPECT_EQ(SysStringLen(name), 4u);
  rule->put_Name(name);
  EXPECT_TRUE(sim::FirewallRules().empty());  // not stored before Add
  ASSERT_EQ(rules->Add(rule), S_OK);
  ASSERT_EQ(rules->Add(rule), S_OK);  // names need not be unique
  rule->Release();
  // Item hands out a reference of its own, hence the Release above before `rule` is overwritten
  // and another one after the change.
  ASSERT_EQ(rules->Item(name, &rule), S_OK);
  rule->put_Enabled(VARIANT_TRUE);  // a rule from the collection is live
  rule->Release();
  auto stored = sim::FirewallRules();
  ASSERT_EQ(stored.size(), 2u);
  // Both entries came from one object, yet enabling the one Item found leaves the second disabled:
  // each Add stored a separate rule, and Item picked the first of that name.
  EXPECT_TRUE(stored[0].enabled);
  EXPECT_FALSE(stored[1].enabled);
  BSTR other = SysAllocString(u"Other");
  EXPECT_EQ(rules->Item(other, &rule), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  SysFreeString(other);
  SysFreeString(name);
  rules->Release();
  policy->Release();

  // Seeded disabled and in different letter case. After Add there is still one entry, now enabled,
  // so the match ignores case and the new entry replaces the old.
  sim::SetAuthorizedApps({{.imageFileName = "C:\\App.exe", .name = "Old", .enabled = false}});
  INetFwAuthorizedApplication* app = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_NetFwAuthorizedApplication, nullptr, CLSCTX_INPROC_SERVER,
                             INetFwAuthorizedApplication::kIid, reinterpret_cast<void**>(&app)),
            S_OK);
  BSTR image = SysAllocString(u"c:\\app.exe");
  app->put_ProcessImageFileName(image);
  INetFwMgr* manager = nullptr;
  INetFwPolicy* local = nullptr;
  INetFwProfile* profile = nullptr;
  INetFwAuthorizedApplications* apps = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, INetFwMgr::kIid,
                             reinterpret_cast<void**>(&manager)),
            S_OK);
  ASSERT_EQ(manager->get_LocalPolicy(&local), S_OK);
  ASSERT_EQ(local->get_CurrentProfile(&profile), S_OK);
  ASSERT_EQ(profile->get_AuthorizedApplications(&apps), S_OK);
  ASSERT_EQ(apps->Add(app), S_OK);
  ASSERT_EQ(sim::AuthorizedApps().size(), 1u);
  EXPECT_TRUE(sim::AuthorizedApps()[0].enabled);
  SysFreeString(image);
  // Every getter in the chain gave a reference, so all five pointers are released, through their
  // common base.
  for (IUnknown* object : std::initializer_list<IUnknown*>{app, apps, profile, local, manager})
    object->Release();
  EXPECT_EQ(sim::LiveObjects(), 0);
  CoUninitialize();
}

TEST_F(ComTest, DefaultEndpointsPerRoleAndThePolicySetter) {
  sim::SetAudioEndpoints({{"{speakers}", eRender}, {"{mic}", eCapture}});
  // Only the multimedia role gets a default, so the console lookup below must fail: roles do not
  // stand in for each other.
  sim::SetDefaultEndpoint(eRender, eMultimedia, "{speakers}");
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  IMMDeviceEnumerator* enumerator = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                             IMMDeviceEnumerator::kIid, reinterpret_cast<void**>(&enumerator)),
            S_OK);
  IMMDevice* device = nullptr;
  EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device),
            HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, &device), S_OK);
  LPWSTR id = nullptr;
  ASSERT_EQ(device->GetId(&id), S_OK);
  EXPECT_EQ(std::u16string(id), u"{speakers}");
  // The id is task memory owned by the caller and is freed separately from the device.
  CoTaskMemFree(id);
  // An audio client needs the process's audio engine, and an endpoint still there.
  void* client = reinterpret_cast<void*>(1);
  // `client` starts non-null so that the null check proves a failing Activate clears it.
  EXPECT_EQ(device->Activate(IAudioClient::kIid, CLSCTX_ALL, nullptr, &client),
            AUDCLNT_E_SERVICE_NOT_RUNNING);
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(device->Activate(IPolicyConfig::kIid, CLSCTX_ALL, nullptr, &client), E_NOINTERFACE);
  // The device pointer outlives its endpoint: the same Activate call that reported a stopped
  // service now reports an invalidated device.
  sim::RemoveAudioEndpoint("{speakers}");
  EXPECT_EQ(device->Activate(IAudioClient::kIid, CLSCTX_ALL, nullptr, &client),
            AUDCLNT_E_DEVICE_INVALIDATED);
  sim::AddAudioEndpoint({"{speakers}", eRender});
  device->Release();
  enumerator->Release();

  IPolicyConfig* policy = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_ALL, IPolicyConfig::kIid,
                             reinterpret_cast<void**>(&policy)),
            S_OK);
  // The setter takes no data flow. The default appears under eCapture because "{mic}" is a capture
  // endpoint, and eRender stays empty for that role.
  EXPECT_EQ(policy->SetDefaultEndpoint(u"{mic}", eCommunications), S_OK);
  EXPECT_EQ(policy->SetDefaultEndpoint(u"{gone}", eConsole), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  policy->Release();
  EXPECT_EQ(sim::DefaultEndpoint(eCapture, eCommunications), "{mic}");
  EXPECT_EQ(sim::DefaultEndpoint(eRender, eCommunications), "");
  EXPECT_EQ(sim::LiveObjects(), 0);
  EXPECT_TRUE(sim::OpenHandles().empty());
  CoUninitialize();
}

}  // namespace
}  // namespace win32
