/*
 * Loads libcurl at run time and fills a table of its functions, initialising the library before
 * handing the table out. The first call to `curl` does the work and later ones get the same
 * result.
 */
#include "plataforma/curl.hpp"

#include <dlfcn.h>

#include <type_traits>

#include <fmt/format.h>

namespace plataforma {

namespace {

comun::Resultado<const Curl*> cargar() {
  // The version the build's headers describe: libcurl4's soname, ABI-stable across its releases.
  void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    return comun::falla(fmt::format("no se pudo cargar libcurl: {}", e ? e : "?"));
  }
  // Static because the returned pointer must outlive this call.
  static Curl c;
  const char* falta = nullptr;
  auto tomar = [&](auto& f, const char* nombre) {
    void* s = ::dlsym(h, nombre);
    // Keeps the first missing name; the check after the last `tomar` stops a table with null
    // entries from getting out.
    if (!s && !falta) falta = nombre;
    f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(s);
  };
  CURLcode (*iniciar)(long) = nullptr;
  tomar(iniciar, "curl_global_init");
  tomar(c.easy_init, "curl_easy_init");
  tomar(c.easy_setopt, "curl_easy_setopt");
  tomar(c.easy_perform, "curl_easy_perform");
  tomar(c.easy_getinfo, "curl_easy_getinfo");
  tomar(c.easy_cleanup, "curl_easy_cleanup");
  tomar(c.easy_strerror, "curl_easy_strerror");
  tomar(c.slist_append, "curl_slist_append");
  tomar(c.slist_free_all, "curl_slist_free_all");
  if (falta) return comun::falla(fmt::format("no se pudo cargar libcurl: le falta {}", falta));
  if (CURLcode r = iniciar(CURL_GLOBAL_DEFAULT); r != CURLE_OK)
    return comun::falla(fmt::format("no se pudo iniciar libcurl: {}", c.easy_strerror(r)));
  return &c;  // never unloaded: its dependencies cannot all be unloaded safely
}

}  // namespace

// A failure is kept too: the load is not tried again while the process lives.
const comun::Resultado<const Curl*>& curl() {
  static const comun::Resultado<const Curl*> c = cargar();
  return c;
}

long opcionesTLSPorOmision() { return 0; }

}  // namespace plataforma
