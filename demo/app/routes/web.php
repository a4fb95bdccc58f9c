<?php

use Illuminate\Support\Facades\DB;
use Illuminate\Support\Facades\Route;

Route::get('/salud', function () {
    DB::select('SELECT 1');
    return response('Punto de venta: base y PHP contestan', 200, ['Content-Type' => 'text/plain; charset=utf-8']);
});

Route::get('/up', fn () => response('ok', 200, ['Content-Type' => 'text/plain']));
