# The dump's peak memory by the number of parallel collections (Linux only,
# like the other dump benchmark).
if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING AND ZARVO_BENCH)
  zarvo_benchmark(bench_dump_memory SOURCES dump_memory_bench_posix.cpp DEPS platform_net testserver_harness)
  target_compile_definitions(bench_dump_memory PRIVATE
    ZARVODUMP_BINARY="$<TARGET_FILE:zarvodump_bin>"
    ZARVORESTORE_BINARY="$<TARGET_FILE:zarvorestore_bin>"
    GENDUMP_BINARY="$<TARGET_FILE:bench_gendump>")
  add_dependencies(bench_dump_memory zarvodump_bin zarvorestore_bin bench_gendump)
endif()
