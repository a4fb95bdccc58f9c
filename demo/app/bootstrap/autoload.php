<?php
// The framework comes from Debian's php-laravel-framework; the application's own classes load
// from app/ by their namespace (there is no composer here).
set_include_path('/usr/share/php' . PATH_SEPARATOR . get_include_path());
require_once 'Illuminate/autoload.php';

spl_autoload_register(function ($clase) {
    if (strncmp($clase, 'App\\', 4) !== 0) {
        return;
    }
    $archivo = __DIR__ . '/../app/' . str_replace('\\', '/', substr($clase, 4)) . '.php';
    if (is_file($archivo)) {
        require $archivo;
    }
});
