<?php

namespace App\Console;

use Illuminate\Console\Scheduling\Schedule;
use Illuminate\Foundation\Console\Kernel as ConsoleKernel;

class Kernel extends ConsoleKernel
{
    // Registered by name: there is no class map to discover them.
    protected $commands = [
        Commands\Enlazar::class,
        Commands\Corte::class,
    ];

    protected function schedule(Schedule $schedule)
    {
        $schedule->command('pos:corte')->everyMinute()->withoutOverlapping();
    }
}
