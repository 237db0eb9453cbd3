// Common edit-graph helpers, no kernels: work-item position checks against the image and AP1 luminance.

static inline bool dag_pixel(int* x, int* y, int width, int height) {
  *x = (int)get_global_id(0);
  *y = (int)get_global_id(1);
  return *x < width && *y < height;
}

static inline float dag_ap1_luminance(float3 rgb) {
  return 0.272228717f * rgb.x + 0.674081766f * rgb.y + 0.053689517f * rgb.z;
}
