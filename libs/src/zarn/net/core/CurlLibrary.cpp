#include "zarn/net/core/CurlLibrary.h"

#include "win32/Loader.h"

namespace zarn {
namespace {

template <class F>
bool Take(F& function, win32::HMODULE module, const char* name) {
  function = reinterpret_cast<F>(win32::GetProcAddress(module, name));
  return function != nullptr;
}

// Loaded once; the module is never freed, so the functions stay valid for the process.
const CurlLibrary* Load() {
  const win32::HMODULE module =
      win32::LoadLibraryExW(u"libcurl.dll", nullptr, win32::LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return nullptr;
  static CurlLibrary curl;
  const bool complete =
      Take(curl.global_init, module, "curl_global_init") &&
      Take(curl.version_info, module, "curl_version_info") &&
      Take(curl.strnequal, module, "curl_strnequal") && Take(curl.free, module, "curl_free") &&
      Take(curl.slist_append, module, "curl_slist_append") &&
      Take(curl.slist_free_all, module, "curl_slist_free_all") &&
      Take(curl.easy_init, module, "curl_easy_init") &&
      Take(curl.easy_setopt, module, "curl_easy_setopt") &&
      Take(curl.easy_getinfo, module, "curl_easy_getinfo") &&
      Take(curl.easy_perform, module, "curl_easy_perform") &&
      Take(curl.easy_cleanup, module, "curl_easy_cleanup") &&
      Take(curl.easy_strerror, module, "curl_easy_strerror") &&
      Take(curl.url, module, "curl_url") && Take(curl.url_cleanup, module, "curl_url_cleanup") &&
      Take(curl.url_get, module, "curl_url_get") && Take(curl.url_set, module, "curl_url_set");
  return complete ? &curl : nullptr;
}

}  // namespace

const CurlLibrary* CurlLibrary::Get() {
  static const CurlLibrary* const curl = Load();
  return curl;
}

}  // namespace zarn
