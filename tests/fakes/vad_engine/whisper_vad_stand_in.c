/* Stand-in for the recognition engine's shared library: the voice activity
 * functions the detector binds, over a plain energy detector.
 * Speech is every 10 ms frame whose RMS reaches threshold / 10; runs closer
 * than min_silence are joined, runs shorter than min_speech dropped, and each
 * run padded by speech_pad. Times are in hundredths of a second.
 *
 * PV_STAND_IN_VAD_SCRIPT changes the answers for tests:
 *   "init_fail"             context creation returns null
 *   "detect_fail"           detection returns null
 *   "segments:a,b;c,d"      detection returns exactly these (t0, t1) pairs
 * stand_in_vad_report() describes the last parameters received;
 * stand_in_vad_live_contexts() counts the contexts not yet freed. */
#include <math.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Finds speech by loudness alone and answers through the whisper_vad functions. A caller creates a
   context, passes samples with parameters to get a segment list, reads it by index, and frees
   both. Detection takes its segments either from the script in the environment or from the energy
   of the samples. The last call's parameters and the number of live contexts are kept in globals
   for tests to read. */
#define EXPORT __attribute__((visibility("default")))
/* 160 samples last 10 ms at 16 kHz, so a frame index is also a time in hundredths of a second. */
#define FRAME 160
#define MAX_SEGMENTS 4096

/* Crosses the library boundary by value, as vad_params does, so the order and types of the fields
   must match the caller's declaration. */
struct vad_context_params {
  int32_t n_threads;
  bool use_gpu;
  int32_t gpu_device;
};

struct vad_params {
  float threshold;
  int32_t min_speech_duration_ms;
  int32_t min_silence_duration_ms;
  float max_speech_duration_s;
  int32_t speech_pad_ms;
  float samples_overlap;
};

struct vad_context {
  struct vad_context_params params;
};

struct vad_segments {
  int count;
  float t0[MAX_SEGMENTS];
  float t1[MAX_SEGMENTS];
};

/* Overwritten by each successful init and each detection; stand_in_vad_report returns this buffer
   itself, so a caller must copy the text to keep it. */
static char g_report[512];
static int g_live_contexts;

/* Read from the environment at each use, so a test can change the script between calls. An unset
   variable gives an empty string, which strcmp can take. */
static const char* script(void) {
  const char* value = getenv("PV_STAND_IN_VAD_SCRIPT");
  return value ? value : "";
}

EXPORT const char* stand_in_vad_report(void) { return g_report; }
EXPORT int stand_in_vad_live_contexts(void) { return __atomic_load_n(&g_live_contexts, __ATOMIC_SEQ_CST); }

EXPORT struct vad_context_params whisper_vad_default_context_params(void) {
  struct vad_context_params params = {4, true, 7};
  return params;
}

EXPORT struct vad_params whisper_vad_default_params(void) {
  struct vad_params params = {0.9f, 250, 100, 30.0f, 30, 0.5f};
  return params;
}

EXPORT struct vad_context* whisper_vad_init_from_file_with_params(const char* path,
                                                                  struct vad_context_params params) {
  if (strcmp(script(), "init_fail") == 0) return NULL;
  /* The file is opened only to prove that it can be read; its content doesn't matter. */
  FILE* model = fopen(path, "rb");
  if (!model) return NULL;
  fclose(model);
  struct vad_context* ctx = calloc(1, sizeof *ctx);
  if (!ctx) return NULL;
  ctx->params = params;
  __atomic_add_fetch(&g_live_contexts, 1, __ATOMIC_SEQ_CST);
  snprintf(g_report, sizeof g_report, "init n_threads=%d use_gpu=%d gpu_device=%d", params.n_threads,
           params.use_gpu ? 1 : 0, params.gpu_device);
  return ctx;
}

EXPORT void whisper_vad_free(struct vad_context* ctx) {
  if (!ctx) return;
  __atomic_sub_fetch(&g_live_contexts, 1, __ATOMIC_SEQ_CST);
  free(ctx);
}

/* Segments beyond MAX_SEGMENTS are dropped silently. */
static void add_segment(struct vad_segments* out, float t0, float t1) {
  if (out->count >= MAX_SEGMENTS) return;
  out->t0[out->count] = t0;
  out->t1[out->count] = t1;
  out->count++;
}

/* "10,50;80,120" gives (10, 50) and (80, 120). strtof leaves end at list when it finds no number;
   parsing then stops and the pairs already read stay. */
static void scripted_segments(struct vad_segments* out, const char* list) {
  while (*list) {
    char* end = NULL;
    float t0 = strtof(list, &end);
    if (end == list || *end != ',') return;
    list = end + 1;
    float t1 = strtof(list, &end);
    if (end == list) return;
    add_segment(out, t0, t1);
    list = (*end == ';') ? end + 1 : end;
  }
}

/* Length is tested before padding, so padding can't rescue a short run. A padded run that touches
   the previous segment extends it: with pad 10, runs 100-130 and 145-180 become 90-140 and
   135-190, stored as 90-190. */
static void emit_run(struct vad_segments* out, int start, int end, int frames, int min_speech, int pad) {
  if (end - start < min_speech) return;
  const int t0 = start - pad < 0 ? 0 : start - pad;
  const int t1 = end + pad > frames ? frames : end + pad;
  if (out->count > 0 && t0 <= out->t1[out->count - 1]) out->t1[out->count - 1] = (float)t1;
  else add_segment(out, (float)t0, (float)t1);
}

/* Works in whole frames: 16100 samples make 100 frames and the last 100 samples are ignored.
   Milliseconds are divided by 10, rounding down, so 250 becomes 25 frames. run_end is exclusive,
   and a run_start of -1 means no run yet. */
static void energy_segments(struct vad_segments* out, struct vad_params params, const float* samples, int n) {
  const int frames = n / FRAME;
  const double level = params.threshold / 10.0;
  const int min_silence = params.min_silence_duration_ms / 10;
  const int min_speech = params.min_speech_duration_ms / 10;
  const int pad = params.speech_pad_ms / 10;
  int run_start = -1, run_end = -1;
  for (int f = 0; f < frames; ++f) {
    double sum = 0.0;
    for (int i = 0; i < FRAME; ++i) sum += (double)samples[f * FRAME + i] * samples[f * FRAME + i];
    if (sqrt(sum / FRAME) < level) continue;
    /* f - run_end counts the quiet frames in between. With min_silence 10 and a run ending at 50,
       a loud frame at 59 joins it, while one at 60 starts a new run. */
    if (run_start >= 0 && f - run_end < min_silence) {
      run_end = f + 1;
      continue;
    }
    if (run_start >= 0) emit_run(out, run_start, run_end, frames, min_speech, pad);
    run_start = f;
    run_end = f + 1;
  }
  /* The loop emits a run only when a later one begins, so the last is still open here. */
  if (run_start >= 0) emit_run(out, run_start, run_end, frames, min_speech, pad);
}

EXPORT struct vad_segments* whisper_vad_segments_from_samples(struct vad_context* ctx, struct vad_params params,
                                                              const float* samples, int n_samples) {
  /* Written before the failure checks, so a test can see the parameters even when detection
     returns null. */
  snprintf(g_report, sizeof g_report,
           "detect threshold=%.2f min_speech=%d min_silence=%d max_speech=%.1f pad=%d overlap=%.2f samples=%d",
           params.threshold, params.min_speech_duration_ms, params.min_silence_duration_ms,
           params.max_speech_duration_s, params.speech_pad_ms, params.samples_overlap, n_samples);
  if (!ctx || strcmp(script(), "detect_fail") == 0) return NULL;
  struct vad_segments* out = calloc(1, sizeof *out);
  if (!out) return NULL;
  if (strncmp(script(), "segments:", 9) == 0) scripted_segments(out, script() + 9);
  else energy_segments(out, params, samples, n_samples);
  return out;
}

EXPORT int whisper_vad_segments_n_segments(struct vad_segments* segments) { return segments ? segments->count : 0; }

/* An index out of range or a null list gives 0, the same as a segment starting at zero, so callers
   should go by the count. */
EXPORT float whisper_vad_segments_get_segment_t0(struct vad_segments* segments, int i) {
  return segments && i >= 0 && i < segments->count ? segments->t0[i] : 0.0f;
}

EXPORT float whisper_vad_segments_get_segment_t1(struct vad_segments* segments, int i) {
  return segments && i >= 0 && i < segments->count ? segments->t1[i] : 0.0f;
}

/* The times are arrays inside the one allocation, so a single free releases everything; null is
   allowed. The list holds no pointer to its context, so either may be freed first. */
EXPORT void whisper_vad_free_segments(struct vad_segments* segments) { free(segments); }
