#include "plataforma/curl.hpp"

#include <fmt/format.h>

namespace plataforma {

const comun::Resultado<const Curl*>& curl() {
  static const comun::Resultado<const Curl*> c = []() -> comun::Resultado<const Curl*> {
    static const Curl tabla{&curl_easy_init,     &curl_easy_setopt,   &curl_easy_perform,
                            &curl_easy_getinfo,  &curl_easy_cleanup,  &curl_easy_strerror,
                            &curl_slist_append,  &curl_slist_free_all};
    if (CURLcode r = curl_global_init(CURL_GLOBAL_DEFAULT); r != CURLE_OK)
      return comun::falla(fmt::format("no se pudo iniciar libcurl: {}", curl_easy_strerror(r)));
    return &tabla;
  }();
  return c;
}

long opcionesTLSPorOmision() { return static_cast<long>(CURLSSLOPT_NATIVE_CA); }

}  // namespace plataforma
