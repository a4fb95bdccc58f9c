<?php

namespace App\Console\Commands;

use Illuminate\Console\Command;
use Illuminate\Support\Facades\DB;

// The scheduled work of the demo: totals the day's sales.
class Corte extends Command
{
    protected $signature = 'pos:corte';
    protected $description = 'Suma las ventas del día';

    public function handle()
    {
        $total = DB::table('ventas')->whereDate('created_at', date('Y-m-d'))->sum('total');
        $this->line('Ventas de hoy: ' . number_format((float)$total, 2));
        return 0;
    }
}
