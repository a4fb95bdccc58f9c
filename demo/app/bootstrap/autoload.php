<?php
// The framework comes from Debian's php-laravel-framework, or from the vendor folder that the
// Windows installer brings made of the same files; the application's own classes load from app/
// by their namespace (there is no composer here).
$propio = __DIR__ . '/../vendor';
set_include_path((is_dir($propio) ? $propio : '/usr/share/php') . PATH_SEPARATOR . get_include_path());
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
