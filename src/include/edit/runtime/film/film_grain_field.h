// Counter-based grain noise for OpenCL C. fg_counter_hash is the host's CounterHash bit for bit (SplitMix64
// finaliser, golden increment 0x9E3779B97F4A7C15, stream offset 0xD1B54A32D192ED03), so a grain field computed
// on the device can be reproduced on the host. A cell's noise is the hash of (seed, cell, channel) with
// cell = (uint)cy << 32 | (uint)cx, shaped into an approximately normal value (mean 0, variance 1, |value| <= 2 sqrt 3)
// by summing its four 16-bit fields.
#ifndef VARNIX_FILM_GRAIN_FIELD_H
#define VARNIX_FILM_GRAIN_FIELD_H

#define FG_GOLDEN 0x9E3779B97F4A7C15UL
#define FG_STREAM 0xD1B54A32D192ED03UL

static inline ulong fg_mix64(ulong x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9UL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBUL;
  return x ^ (x >> 31);
}

static inline ulong fg_counter_hash(ulong a, ulong b, ulong c) {
  const ulong h = fg_mix64(b + FG_STREAM);
  return fg_mix64(((a + FG_GOLDEN) ^ h) + c * FG_GOLDEN);
}

static inline float fg_normal_from_hash(ulong h) {
  float sum = 0.0f;
  for (int i = 0; i < 4; ++i) {
    sum += ((float)((h >> (16 * i)) & 0xFFFFUL) + 0.5f) * (1.0f / 65536.0f);
  }
  return (sum - 2.0f) * 1.7320508f;
}

static inline float fg_cell_noise(ulong seed, int cx, int cy, int channel) {
  const ulong cell = ((ulong)(uint)cy << 32) | (ulong)(uint)cx;
  return fg_normal_from_hash(fg_counter_hash(seed, cell, (ulong)channel));
}

#endif
