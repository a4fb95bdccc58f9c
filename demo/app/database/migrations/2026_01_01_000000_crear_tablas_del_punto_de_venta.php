<?php

use Illuminate\Database\Migrations\Migration;
use Illuminate\Database\Schema\Blueprint;
use Illuminate\Support\Facades\DB;
use Illuminate\Support\Facades\Schema;

return new class extends Migration
{
    public function up()
    {
        Schema::create('productos', function (Blueprint $t) {
            $t->id();
            $t->string('nombre', 80);
            $t->decimal('precio', 10, 2);
        });
        Schema::create('ventas', function (Blueprint $t) {
            $t->id();
            $t->foreignId('producto_id')->constrained('productos');
            $t->integer('cantidad');
            $t->decimal('total', 10, 2);
            $t->timestamp('created_at')->nullable();
        });
        Schema::create('cache', function (Blueprint $t) {
            $t->string('key')->primary();
            $t->mediumText('value');
            $t->integer('expiration');
        });
        Schema::create('cache_locks', function (Blueprint $t) {
            $t->string('key')->primary();
            $t->string('owner');
            $t->integer('expiration');
        });
        DB::table('productos')->insert([
            ['nombre' => 'Café de olla', 'precio' => 25.00],
            ['nombre' => 'Pan dulce', 'precio' => 12.50],
            ['nombre' => 'Leche entera 1 L', 'precio' => 28.00],
            ['nombre' => 'Tortillas 1 kg', 'precio' => 22.00],
        ]);
    }

    public function down()
    {
        Schema::dropIfExists('cache_locks');
        Schema::dropIfExists('cache');
        Schema::dropIfExists('ventas');
        Schema::dropIfExists('productos');
    }
};
