#include <windows.h>

#include <string>

#include "comun/error.hpp"
#include "plataforma/servicio.hpp"
#include "plataforma/windows/texto.hpp"

namespace plataforma {

std::string estadoServicio() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return "no se pudo consultar (¿como administrador?)";
  SC_HANDLE svc = OpenServiceW(scm, win::ancho(kServicio).c_str(), SERVICE_QUERY_STATUS);
  if (!svc) {
    CloseServiceHandle(scm);
    return "no instalado";
  }
  SERVICE_STATUS st{};
  std::string texto;
  if (!QueryServiceStatus(svc, &st)) {
    texto = comun::textoDeSistema(win::ultimoError());
  } else {
    switch (st.dwCurrentState) {
      case SERVICE_STOPPED: texto = "detenido"; break;
      case SERVICE_START_PENDING: texto = "arrancando"; break;
      case SERVICE_STOP_PENDING: texto = "deteniéndose"; break;
      case SERVICE_RUNNING: texto = "funcionando"; break;
      default: texto = std::to_string(st.dwCurrentState);
    }
  }
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  return texto;
}

}  // namespace plataforma
