/*
 * Passes text on to other writers: to several at once, as prefixed lines for a system log, or
 * gathered into large writes; one class just keeps it in memory. In ConBufer the calling threads
 * and a background thread share one pending text, and both empty it through vaciar.
 */
#include "comun/escritor.hpp"

#include <string>

namespace comun {

void Copia::escribir(std::string_view texto) {
  for (auto& d : destinos_) d->escribir(texto);
}

bool Copia::escribirTodo(std::string_view texto) {
  if (destinos_.empty()) return true;
  bool todo = destinos_.front()->escribirTodo(texto);
  for (std::size_t i = 1; i < destinos_.size(); ++i) destinos_[i]->escribir(texto);
  return todo;
}

bool Copia::escribirLinea(std::string_view linea, int prioridad) {
  if (destinos_.empty()) return true;
  bool todo = destinos_.front()->escribirLinea(linea, prioridad);
  for (std::size_t i = 1; i < destinos_.size(); ++i) (void)destinos_[i]->escribirLinea(linea, prioridad);
  return todo;
}

namespace {

// "AAAA/MM/DD HH:MM:SS ": the journal keeps its own time.
bool empiezaConFecha(std::string_view t) {
  static constexpr std::string_view forma = "dddd/dd/dd dd:dd:dd ";
  if (t.size() < forma.size()) return false;
  for (std::size_t i = 0; i < forma.size(); ++i) {
    if (forma[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != forma[i]) return false;
  }
  return true;
}

}  // namespace

bool ConPrioridad::escribirLinea(std::string_view linea, int prioridad) {
  if (empiezaConFecha(linea)) linea.remove_prefix(20);
  // Appended piece by piece: GCC 12 takes "<" + std::string for an overlapping copy (-Wrestrict).
  std::string prefijo(1, '<');
  prefijo += std::to_string(prioridad);
  prefijo += '>';
  std::string t;
  t.reserve(linea.size() + 8);
  // With priority 3, "a\nb" and "a\nb\n" both become "<3>a\n<3>b\n": a final break leaves nothing
  // more to loop over, and a missing one is added.
  while (!linea.empty()) {
    auto fin = linea.find('\n');
    std::string_view una = linea.substr(0, fin);
    t += prefijo;
    t += una;
    t += '\n';
    if (fin == std::string_view::npos) break;
    linea.remove_prefix(fin + 1);
  }
  return destino_->escribirTodo(t);
}

ConBufer::ConBufer(EscritorPtr destino, std::size_t tamano, std::chrono::milliseconds cada)
    : destino_(std::move(destino)), tamano_(tamano), cada_(cada) {
  pendiente_.reserve(tamano_);
  vaciador_ = std::thread([this] {
    std::unique_lock l(mu_);
    // vaciar lets go of the lock, so fin_ may be set while nobody waits on cv_; checking it before
    // each wait spares the destructor a whole cada_.
    while (!fin_) {
      cv_.wait_for(l, cada_);
      vaciar(l);
    }
  });
}

ConBufer::~ConBufer() {
  {
    std::lock_guard l(mu_);
    fin_ = true;
  }
  cv_.notify_one();
  vaciador_.join();
  // Text gathered during the thread's last write is still pending here.
  std::unique_lock l(mu_);
  vaciar(l);
}

void ConBufer::escribir(std::string_view texto) {
  std::unique_lock l(mu_);
  pendiente_.append(texto);
  if (pendiente_.size() >= tamano_) vaciar(l);
}

// Written outside the lock: the writers go on gathering meanwhile.
void ConBufer::vaciar(std::unique_lock<std::mutex>& l) {
  if (pendiente_.empty()) return;
  std::string listo;
  listo.reserve(tamano_);
  listo.swap(pendiente_);
  // Taken before mu_ is released, so a later batch cannot overtake this one.
  std::unique_lock e(escritura_);
  l.unlock();
  destino_->escribir(listo);
  // Released before mu_ is taken again: another thread may hold mu_ while it waits for escritura_,
  // and the two would block each other.
  e.unlock();
  l.lock();
}

void Memoria::escribir(std::string_view texto) {
  std::lock_guard l(mu_);
  texto_.append(texto);
}

std::string Memoria::texto() const {
  std::lock_guard l(mu_);
  return texto_;
}

}  // namespace comun
