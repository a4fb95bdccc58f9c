<?php

use Illuminate\Http\Request;
use Illuminate\Support\Facades\DB;
use Illuminate\Support\Facades\Route;

Route::get('/', fn () => ['punto_de_venta' => 'sucursal']);

Route::get('/productos', function () {
    return DB::table('productos')->orderBy('id')->get(['id', 'nombre', 'precio']);
});

Route::get('/ventas', function () {
    return DB::table('ventas')->orderByDesc('id')->limit(50)->get();
});

Route::post('/ventas', function (Request $request) {
    $datos = $request->validate([
        'producto_id' => 'required|integer',
        'cantidad' => 'required|integer|min:1|max:1000',
    ]);
    $producto = DB::table('productos')->find($datos['producto_id']);
    if (!$producto) {
        return response()->json(['error' => 'No existe ese producto'], 422);
    }
    $total = round($producto->precio * $datos['cantidad'], 2);
    $id = DB::table('ventas')->insertGetId([
        'producto_id' => $producto->id,
        'cantidad' => $datos['cantidad'],
        'total' => $total,
        'created_at' => now(),
    ]);
    return response()->json(['id' => $id, 'producto' => $producto->nombre, 'total' => $total], 201);
});
