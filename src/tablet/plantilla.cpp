/*
 * Holds the tablet setup page and the small template engine that fills it. leer cuts the text into
 * pieces, each a stretch of literal text followed by one field, and llenar joins them again,
 * escaping each value for the context its field names. The built-in page is parsed once, on first
 * use, and that result is shared by prepararPlantilla, which reports a parse error as a value, and
 * plantillaTablet, which aborts on one. For that reason prepararPlantilla has to run, and its
 * result be checked, before pages are served.
 */
#include "tablet/plantilla.hpp"

#include <cstdio>
#include <cstdlib>

#include "tablet/escapar.hpp"

namespace tablet {

namespace {

// The setup page: style and script inside, nothing from outside the server.
constexpr std::string_view kPagina = R"PAGINA(<!DOCTYPE html>
<html lang="es">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Activar la cámara</title>
<style>
*{box-sizing:border-box}
body{margin:0;background:#f3f4f6;color:#111827;font:17px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
main{max-width:620px;margin:0 auto;padding:24px 16px 40px}
h1{font-size:1.6em;margin:0 0 8px}
h2{font-size:1.2em;margin:0 0 12px}
.tarjeta{background:#fff;border:1px solid #e5e7eb;border-radius:14px;padding:20px;margin:16px 0}
ol{list-style:none;margin:0;padding:0;counter-reset:paso}
ol li{counter-increment:paso;position:relative;padding:0 0 16px 46px;min-height:34px}
ol li::before{content:counter(paso);position:absolute;left:0;top:-2px;width:32px;height:32px;border-radius:50%;background:#111827;color:#fff;display:flex;align-items:center;justify-content:center;font-weight:700}
.boton{display:flex;align-items:center;justify-content:center;width:100%;min-height:52px;margin:12px 0 0;padding:12px 16px;border:1px solid #111827;border-radius:10px;background:#fff;color:#111827;font:inherit;font-weight:600;text-decoration:none;cursor:pointer}
.principal{background:#111827;color:#fff}
.aviso{background:#fff7ed;color:#9a3412;border:1px solid #fdba74;border-radius:10px;padding:12px 14px;margin:12px 0}
.nota{color:#4b5563;font-size:.9em}
[hidden]{display:none!important}
</style>
</head>
<body>
<main>
<h1>Activar la cámara en esta tablet</h1>
<p>Se hace una sola vez. Después, la tablet escanea códigos en vivo dentro de la tienda, aunque no haya internet.</p>
<section id="lista" class="tarjeta" hidden>
<h2>Esta tablet ya está lista</h2>
<p>La primera vez te va a pedir entrar con tu usuario.</p>
<a id="abrir" class="boton principal" href="{{Segura|enlace}}/#/recibir">Abrir el punto de venta</a>
</section>
<div id="pasos">
<section id="ios" class="tarjeta" hidden>
<p id="safari" class="aviso" hidden>Abre esta página en Safari: otros navegadores del iPad no pueden instalar el perfil.</p>
<ol>
<li>Descarga el perfil y toca <b>Permitir</b>.<a class="boton principal" href="/tablet/certificado.mobileconfig">Descargar perfil</a></li>
<li>Abre <b>Ajustes</b>: arriba aparece <b>Perfil descargado</b>; tócalo y elige <b>Instalar</b>.</li>
<li>En <b>Ajustes › General › Información › Ajustes de confianza de certificados</b>, activa <b>{{Nombre}}</b>.</li>
<li>Vuelve a esta página y toca <b>Comprobar</b>.</li>
</ol>
</section>
<section id="android" class="tarjeta" hidden>
<ol>
<li>Descarga el certificado.<a class="boton principal" href="/tablet/certificado.crt" download>Descargar certificado</a></li>
<li>Abre <b>Ajustes</b> y busca <b>certificado</b>; elige <b>Instalar certificado › Certificado de CA › Instalar de todas formas</b>.</li>
<li>Elige el archivo <b>punto-de-venta.crt</b>; si la tablet lo pide, ponle un bloqueo de pantalla (un PIN o un patrón).</li>
<li>Vuelve a esta página y toca <b>Comprobar</b>.</li>
</ol>
</section>
<section id="otro" class="tarjeta" hidden>
<p>Abre esta página desde la tablet que va a escanear.</p>
<a class="boton" href="/tablet/certificado.crt" download>Descargar certificado</a>
<a class="boton" href="/tablet/certificado.mobileconfig">Descargar perfil de iPad</a>
</section>
<button id="comprobar" class="boton principal" type="button">Comprobar</button>
<p id="falta" class="aviso" role="status" hidden>Todavía no queda. Revisa que hayas hecho todos los pasos y que estés en el Wi-Fi de la tienda.</p>
<p class="nota">Este certificado solo vale para direcciones de la red local: no le da acceso a nada de tu tablet ni a sitios de internet.</p>
</div>
</main>
<script>
(function () {
  var segura = {{Segura|js}};
  var ua = navigator.userAgent || "";
  var ios = /iPad|iPhone|iPod/.test(ua) || (navigator.platform === "MacIntel" && navigator.maxTouchPoints > 1);
  var android = ua.indexOf("Android") >= 0;
  function el(id) { return document.getElementById(id); }
  el(ios ? "ios" : android ? "android" : "otro").hidden = false;
  if (ios && /CriOS|FxiOS|EdgiOS/.test(ua)) el("safari").hidden = false;
  function lista() {
    el("lista").hidden = false;
    el("pasos").hidden = true;
  }
  function comprobar(avisar) {
    if (location.protocol === "https:") { lista(); return; }
    fetch(segura + "/tablet/ok?t=" + Date.now(), { mode: "no-cors", cache: "no-store" })
      .then(function () { lista(); })
      .catch(function () { if (avisar) el("falta").hidden = false; });
  }
  el("comprobar").addEventListener("click", function () {
    el("falta").hidden = true;
    comprobar(true);
  });
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState === "visible") comprobar(false);
  });
  comprobar(false);
})();
</script>
</body>
</html>
)PAGINA";

}  // namespace

// Walks from one "{{" to the next, gathering the text between them. "a{{X|js}}b" gives two pieces:
// "a" with field X in the js context, then "b" with no field. The first malformed field fails the
// whole template.
comun::Resultado<Plantilla> Plantilla::leer(std::string_view texto) {
  Plantilla p;
  std::string literal;
  std::size_t i = 0;
  while (i < texto.size()) {
    auto abre = texto.find("{{", i);
    // No field is left: the rest is plain text and goes into the closing piece after the loop.
    if (abre == std::string_view::npos) {
      literal += texto.substr(i);
      break;
    }
    literal += texto.substr(i, abre - i);
    auto cierra = texto.find("}}", abre + 2);
    // There is no escape for "{{": doubled opening braces in the page's own style or script would
    // be read as a field. A stray "}}" outside a field is kept as text.
    if (cierra == std::string_view::npos) return comun::falla("la plantilla tiene un campo sin cerrar");
    // The name is taken exactly as written, spaces included, so "{{ Nombre }}" would look up "
    // Nombre ".
    std::string_view campo = texto.substr(abre + 2, cierra - abre - 2);
    Pieza pieza;
    pieza.literal = std::move(literal);
    // A moved-from string has no guaranteed content, so it is emptied before the next stretch is
    // gathered.
    literal.clear();
    auto barra = campo.find('|');
    // For "Segura|js" the bar is at 6, giving the name "Segura" and the context "js". Without a
    // bar, find returns npos and substr takes the whole field.
    pieza.clave = std::string(campo.substr(0, barra));
    if (barra != std::string_view::npos) {
      auto ctx = campo.substr(barra + 1);
      // A new context needs a branch here and a case in llenar. A bar with nothing after it, as in
      // "{{X|}}", is refused as unknown.
      if (ctx == "enlace") pieza.contexto = Contexto::enlace;
      else if (ctx == "js") pieza.contexto = Contexto::js;
      else return comun::falla("la plantilla pide un contexto desconocido: " + std::string(ctx));
    }
    // An empty name has to be refused: llenar takes an empty `clave` to mean that the piece has no
    // field.
    if (pieza.clave.empty()) return comun::falla("la plantilla tiene un campo sin nombre");
    p.piezas_.push_back(std::move(pieza));
    i = cierra + 2;
  }
  // Added even when no text is left, so an empty template still reads as one empty piece.
  p.piezas_.push_back(Pieza{std::move(literal), "", Contexto::texto});
  return p;
}

// Values are inserted in a single pass and not scanned again, so a value that contains
// "{{Nombre}}" appears literally. The template is only read, never changed, so one instance can be
// filled by several requests at once.
std::string Plantilla::llenar(const std::map<std::string, std::string>& valores) const {
  std::string r;
  for (const auto& pieza : piezas_) {
    r += pieza.literal;
    if (pieza.clave.empty()) continue;
    auto v = valores.find(pieza.clave);
    // A missing key counts as an empty value, and its effect depends on the context: nothing in
    // text, "#ZgotmplZ" in a link, and an empty quoted string in script. Keys that no field uses
    // are ignored.
    std::string_view valor = v == valores.end() ? std::string_view() : std::string_view(v->second);
    switch (pieza.contexto) {
      case Contexto::texto: r += textoHTML(valor); break;
      case Contexto::enlace: r += enlaceHTML(valor); break;
      // cadenaJS brings its own quotes, so the page writes the field bare: `var segura =
      // {{Segura|js}};`. A link field, by contrast, must stand inside the attribute's quotes.
      case Contexto::js: r += cadenaJS(valor); break;
    }
  }
  return r;
}

namespace {

// A function-local static is initialised once, even when several threads arrive together. A failed
// parse is kept as well, so later calls see the same error.
const comun::Resultado<Plantilla>& leida() {
  static const comun::Resultado<Plantilla> p = Plantilla::leer(kPagina);
  return p;
}

}  // namespace

// Forces the parse early, so that a broken template surfaces as an ordinary error at start and not
// as an abort during a request.
comun::Resultado<void> prepararPlantilla() {
  if (!leida()) return comun::falla(leida().error());
  return {};
}

const Plantilla& plantillaTablet() {
  // prepararPlantilla runs at program start, so a template that does not read never gets here.
  if (!leida()) {
    std::fprintf(stderr, "plantilla de la página de tablets: %s\n", leida().error().mensaje().c_str());
    std::abort();
  }
  // Refers to the static result, so the reference stays valid while the program runs and callers
  // need no copy.
  return *leida();
}

}  // namespace tablet
