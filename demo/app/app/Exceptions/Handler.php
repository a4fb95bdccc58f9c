<?php

namespace App\Exceptions;

use Illuminate\Foundation\Exceptions\Handler as ExceptionHandler;
use Throwable;

class Handler extends ExceptionHandler
{
    // Plain answers: the demo ships no error pages.
    public function render($request, Throwable $e)
    {
        if ($e instanceof \Illuminate\Validation\ValidationException) {
            return response()->json(['errores' => $e->errors()], 422);
        }
        $estado = $this->isHttpException($e) ? $e->getStatusCode() : 500;
        return response()->json(['error' => $estado === 500 ? 'Error del servidor' : 'No encontrado'], $estado);
    }
}
