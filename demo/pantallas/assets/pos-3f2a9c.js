// The demo's screens: list products, record a sale, list the sales. Hash routes.
(function () {
  const vista = document.getElementById('vista');
  const pesos = (n) => '$' + Number(n).toFixed(2);
  const escapar = (t) => String(t).replace(/[&<>"']/g, (c) => ({'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'}[c]));

  async function vender() {
    const productos = await (await fetch('/api/productos')).json();
    vista.innerHTML = productos.map((p) =>
      `<div class="producto"><span>${escapar(p.nombre)} · ${pesos(p.precio)}</span>` +
      `<button data-id="${p.id}">Vender</button></div>`).join('') + '<div class="aviso" id="aviso"></div>';
    vista.querySelectorAll('button').forEach((b) => b.addEventListener('click', async () => {
      const r = await fetch('/api/ventas', {
        method: 'POST',
        headers: {'Content-Type': 'application/json', 'Accept': 'application/json'},
        body: JSON.stringify({producto_id: Number(b.dataset.id), cantidad: 1}),
      });
      const v = await r.json();
      document.getElementById('aviso').textContent = r.ok ? `Venta ${v.id}: ${v.producto} por ${pesos(v.total)}` : 'No se pudo vender';
    }));
  }

  async function ventas() {
    const lista = await (await fetch('/api/ventas')).json();
    vista.innerHTML = lista.length ? lista.map((v) =>
      `<div class="producto"><span>Venta ${v.id} · ${v.cantidad} pza.</span><span>${pesos(v.total)}</span></div>`).join('')
      : 'Todavía no hay ventas.';
  }

  function ir() {
    (location.hash === '#/ventas' ? ventas() : vender()).catch(() => { vista.textContent = 'El servidor no contesta.'; });
  }
  window.addEventListener('hashchange', ir);
  ir();
})();
