// The replay of raw_input_fuzzer's corpus under ASan: no single allocation may pass 16 MiB, as
// -malloc_limit_mb=16 has it under libFuzzer (whose own tables are larger, hence not here).
#if defined(__SANITIZE_ADDRESS__)
// ASAN_OPTIONS of the environment add to this.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=16"; }
#endif
