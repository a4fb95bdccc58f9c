<?php

namespace App\Console\Commands;

use Illuminate\Console\Command;
use Illuminate\Support\Facades\DB;

// Links the branch with the cloud. The demo keeps the cloud's address in .env and, with
// --forzar, first erases the branch's own sales.
class Enlazar extends Command
{
    protected $signature = 'pos:enlazar {url} {llave} {--forzar}';
    protected $description = 'Enlaza la sucursal con la nube';

    public function handle()
    {
        $url = rtrim($this->argument('url'), '/');
        if (!preg_match('#^https?://#', $url) || strlen($this->argument('llave')) < 8) {
            $this->error('La dirección o la llave no sirven.');
            return 1;
        }
        if ($this->option('forzar')) {
            DB::table('ventas')->delete();
            $this->line('Se borraron las ventas de esta sucursal.');
        }
        $env = $this->laravel->environmentFilePath();
        $lineas = is_file($env) ? preg_split('/\n/', rtrim(file_get_contents($env), "\n")) : [];
        $puesta = false;
        foreach ($lineas as $i => $linea) {
            if (preg_match('/^\s*POS_NUBE_URL\s*=/', $linea)) {
                $lineas[$i] = 'POS_NUBE_URL=' . $url;
                $puesta = true;
            }
        }
        if (!$puesta) {
            $lineas[] = 'POS_NUBE_URL=' . $url;
        }
        // In place, as Laravel's key:generate writes it: the application's user may write this
        // file, never the data folder around it.
        if (file_put_contents($env, implode("\n", $lineas) . "\n", LOCK_EX) === false) {
            $this->error('No se pudo escribir ' . $env);
            return 1;
        }
        $this->line('Enlazada con ' . $url);
        return 0;
    }
}
