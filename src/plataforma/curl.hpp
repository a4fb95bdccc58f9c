#pragma once

#include <curl/curl.h>

#include "comun/error.hpp"

namespace plataforma {

/// The calls of libcurl the program makes. On Linux the library is loaded at the first
/// transfer, not at the start: it brings a dozen libraries of its own (GnuTLS, Kerberos, LDAP,
/// SSH…), about 4 MB that a server not linked to the cloud would carry for nothing. On Windows
/// it is linked in.
struct Curl {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

/// The TLS options a transfer takes when it is given no authorities of its own: Windows' own
/// store of authorities (CURLSSLOPT_NATIVE_CA); 0 elsewhere, where libcurl's default is the system's.
long opcionesTLSPorOmision();

/// The calls, libcurl loaded and initialised once for the whole run (safe from any thread); an
/// error when it cannot be loaded or initialised.
const comun::Resultado<const Curl*>& curl();

}  // namespace plataforma
