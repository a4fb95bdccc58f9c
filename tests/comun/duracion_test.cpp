/*
 * Pins the compact text of durations: from a second up, lower units stay even at zero, as in 2m0s,
 * while shorter ones use a single unit, as in 500ms.
 */
#include <gtest/gtest.h>

#include "comun/duracion.hpp"

using namespace std::chrono;

TEST(Duracion, FormaCompactaComoLaLeenLosMensajes) {
  struct Caso {
    nanoseconds d;
    const char* texto;
  };
  const Caso casos[] = {
      {seconds(90), "1m30s"}, {seconds(120), "2m0s"}, {seconds(5), "5s"},      {seconds(60), "1m0s"},
      {hours(1), "1h0m0s"},   {seconds(3725), "1h2m5s"}, {milliseconds(500), "500ms"},
      {milliseconds(1500), "1.5s"}, {nanoseconds(0), "0s"}, {microseconds(2), "2\u00b5s"},
      {nanoseconds(7), "7ns"}, {seconds(-5), "-5s"},
  };
  for (const auto& c : casos) EXPECT_EQ(comun::textoDuracion(c.d), c.texto) << c.texto;
}
