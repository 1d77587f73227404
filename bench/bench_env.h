#pragma once
// What the database benchmarks need of the test services: their settings from the environment,
// or a clear stop when the services were not started.
#include <cstdio>
#include <cstdlib>

inline const char* bench_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    std::fprintf(stderr, "%s is not set: source scripts/test-services.sh start\n", name);
    std::exit(2);
  }
  return v;
}
