<?php
// The application keeps nothing in its own folder: its .env, storage and caches live in the
// data folder named by POS_DATOS (an environment variable, or a FastCGI parameter).
$datos = $_SERVER['POS_DATOS'] ?? getenv('POS_DATOS');
if (!$datos) {
    fwrite(STDERR, "Falta POS_DATOS\n");
    exit(1);
}

foreach (['APP_SERVICES_CACHE' => 'services.php', 'APP_PACKAGES_CACHE' => 'packages.php',
          'APP_CONFIG_CACHE' => 'config.php', 'APP_ROUTES_CACHE' => 'routes-v7.php',
          'APP_EVENTS_CACHE' => 'events.php'] as $clave => $archivo) {
    $valor = $datos . '/storage/framework/cache/' . $archivo;
    putenv("$clave=$valor");
    $_ENV[$clave] = $valor;
    $_SERVER[$clave] = $valor;
}
foreach (['storage/logs', 'storage/framework/cache/data', 'storage/framework/views', 'storage/app'] as $carpeta) {
    if (!is_dir("$datos/$carpeta")) {
        @mkdir("$datos/$carpeta", 0700, true);
    }
}

$app = new Illuminate\Foundation\Application(dirname(__DIR__));
$app->useEnvironmentPath($datos);
$app->useStoragePath($datos . '/storage');

$app->singleton(Illuminate\Contracts\Http\Kernel::class, App\Http\Kernel::class);
$app->singleton(Illuminate\Contracts\Console\Kernel::class, App\Console\Kernel::class);
$app->singleton(Illuminate\Contracts\Debug\ExceptionHandler::class, App\Exceptions\Handler::class);

return $app;
