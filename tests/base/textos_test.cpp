// The texts the database instance writes, without a server: the same on every system.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/base.hpp"
#include "plataforma/sistema.hpp"

TEST(Base, TextosDeLosArchivos) {
  base::Base b;
  b.c.PuertoBase = 3307;
  b.r = rutas::nuevasRutas("C:\\PuntoDeVenta", b.c);
  b.r.DatosBase = "C:\\PuntoDeVenta\\datos\\base\\datos";
  b.r.Logs = "C:\\PuntoDeVenta\\datos\\logs";
  b.s = {"Raiz123", "it's\\"};
  std::string ini = b.textoMyIni();
  EXPECT_EQ(ini.substr(0, ini.find("log-error=")),
            "[mysqld]\ndatadir=C:/PuntoDeVenta/datos/base/datos\nport=3307\nbind-address=127.0.0.1\n"
            "character-set-server=utf8mb4\ncollation-server=utf8mb4_unicode_ci\ninnodb_buffer_pool_size=256M\n"
            "max_connections=80\n");
  EXPECT_NE(ini.find("log-error=C:/PuntoDeVenta/datos/logs/base.log\n"), std::string::npos);
  if (plataforma::esWindows()) {
    // Windows' file ends with the error log's line, exactly as the instance's layout has it.
    EXPECT_EQ(ini.substr(ini.find("log-error=")), "log-error=C:/PuntoDeVenta/datos/logs/base.log\n");
  }
  EXPECT_EQ(b.textoCliente(), "[client]\nuser=root\npassword=Raiz123\nhost=127.0.0.1\nport=3307\nprotocol=TCP\n");
  std::string sql = b.sqlDeArranque();
  EXPECT_EQ(sql.substr(0, sql.find('\n') + 1), "ALTER USER 'root'@'localhost' IDENTIFIED BY 'Raiz123';\n");
  // A quote or a backslash in a password stays inside its literal.
  EXPECT_NE(sql.find("CREATE USER IF NOT EXISTS 'pos'@'127.0.0.1' IDENTIFIED BY 'it''s\\\\';\n"), std::string::npos);
  EXPECT_EQ(sql.back(), '\n');
  EXPECT_EQ(std::count(sql.begin(), sql.end(), '\n'), 13);
}

