/* Reads the call's inputs and makes outputs through the file handle host
 * functions.
 *   sha   {"in":N,"max":M}  reads input N in frames of at most M bytes and
 *         answers the SHA-256 of its bytes in hex; a refusal fails the call
 *         with the host's error envelope as its text.
 *   drain {"in":N}           reads input N in 1 MiB frames, keeping nothing,
 *         and answers {"bytes":B,"frames":F}.
 *   make  {"name":"x","count":C,"size":S,"keep":K}  creates C outputs of
 *         that name, writes S bytes to each in 1 MiB chunks and closes it
 *         (keeps it open when K is 1); answers {"made":C} or, at the first
 *         refusal, {"made":I,"refused":<the host's answer>}.
 *   hold                     creates an output and spins until the call is
 *         ended. */
#include <stdint.h>

#include "host_app.h"

/* SHA-256 (FIPS 180-4). */
typedef struct {
  uint32_t h[8];
  uint8_t buf[64];
  uint64_t len;
  uint32_t used;
} sha256;

static const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

static uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

static void sha_block(sha256* s, const uint8_t* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; i++) w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
  for (int i = 16; i < 64; i++) {
    uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3], e = s->h[4], f = s->h[5], g = s->h[6], h = s->h[7];
  for (int i = 0; i < 64; i++) {
    uint32_t t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  s->h[0] += a, s->h[1] += b, s->h[2] += c, s->h[3] += d, s->h[4] += e, s->h[5] += f, s->h[6] += g, s->h[7] += h;
}

static void sha_init(sha256* s) {
  static const uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  for (int i = 0; i < 8; i++) s->h[i] = init[i];
  s->len = 0;
  s->used = 0;
}

static void sha_byte(sha256* s, uint8_t b) {
  s->buf[s->used++] = b;
  s->len++;
  if (s->used == 64) {
    sha_block(s, s->buf);
    s->used = 0;
  }
}

static void sha_hex(sha256* s, char* out) {
  uint64_t bits = s->len * 8;
  sha_byte(s, 0x80);
  while (s->used != 56) sha_byte(s, 0);
  for (int i = 7; i >= 0; i--) sha_byte(s, (uint8_t)(bits >> (8 * i)));
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 4; j++) {
      uint8_t v = (uint8_t)(s->h[i] >> (24 - 8 * j));
      out[8 * i + 2 * j] = hex[v >> 4];
      out[8 * i + 2 * j + 1] = hex[v & 15];
    }
  out[64] = 0;
}

/* Opens input N; the handle, or 0 with the call failed. */
static uint64_t open_input(uint64_t in, int32_t* failed) {
  char req[64] = "{\"ref\":\"in:";
  uint64_t len = __builtin_strlen(req);
  k_append_number(req, &len, in);
  k_append(req, &len, "\"}");
  uint64_t ans = h_file_open(k_put(req, len));
  char text[256];
  k_get(ans, text, sizeof text);
  k_free(ans);
  if (text[0] != '{' || text[2] != 'h') {
    k_error_set(k_put_text(text));
    *failed = 1;
    return 0;
  }
  return k_number_after(text, __builtin_strlen(text), "handle", 0);
}

static uint64_t read_request(uint64_t handle, uint64_t max) {
  char req[96] = "{\"handle\":";
  uint64_t len = __builtin_strlen(req);
  k_append_number(req, &len, handle);
  k_append(req, &len, ",\"max\":");
  k_append_number(req, &len, max);
  k_append(req, &len, "}");
  return k_put(req, len);
}

EXPORT(sha) int32_t sha(void) {
  char in[128];
  uint64_t n = k_input(in, sizeof in);
  uint64_t m = n < sizeof in ? n : sizeof in;
  int32_t failed = 0;
  uint64_t handle = open_input(k_number_after(in, m, "\"in\"", 0), &failed);
  if (failed) return 1;
  uint64_t req = read_request(handle, k_number_after(in, m, "max", 1 << 20));
  sha256 s;
  sha_init(&s);
  for (;;) {
    uint64_t frame = h_file_read(req);
    uint32_t kind = k_first(frame);
    if (kind == 1) {
      k_free(frame);
      break;
    }
    if (kind != 0) return k_fail_block(frame, 1);
    uint64_t len = k_length(frame), i = 1;
    for (; i + 8 <= len; i += 8) {
      uint64_t v = k_load_u64(frame + i);
      for (int b = 0; b < 8; b++) sha_byte(&s, (uint8_t)(v >> (8 * b)));
    }
    for (; i < len; i++) sha_byte(&s, (uint8_t)k_load_u8(frame + i));
    k_free(frame);
  }
  char hex[65];
  sha_hex(&s, hex);
  k_output_text(hex);
  return 0;
}

EXPORT(drain) int32_t drain(void) {
  char in[64];
  uint64_t n = k_input(in, sizeof in);
  int32_t failed = 0;
  uint64_t handle = open_input(k_number_after(in, n < sizeof in ? n : sizeof in, "\"in\"", 0), &failed);
  if (failed) return 1;
  uint64_t req = read_request(handle, 1 << 20);
  uint64_t bytes = 0, frames = 0;
  for (;;) {
    uint64_t frame = h_file_read(req);
    uint32_t kind = k_first(frame);
    if (kind == 1) break;
    if (kind != 0) return k_fail_block(frame, 1);
    bytes += k_length(frame) - 1;
    frames++;
    k_free(frame);
  }
  char text[96] = "{\"bytes\":";
  uint64_t len = __builtin_strlen(text);
  k_append_number(text, &len, bytes);
  k_append(text, &len, ",\"frames\":");
  k_append_number(text, &len, frames);
  k_append(text, &len, "}");
  k_output_text(text);
  return 0;
}

static char chunk[8 + (1 << 20)];

EXPORT(make) int32_t make(void) {
  char in[512];
  uint64_t n = k_input(in, sizeof in);
  uint64_t m = n < sizeof in ? n : sizeof in;
  char name[256];
  k_text_after(in, m, "\"name\":\"", name, sizeof name);
  uint64_t count = k_number_after(in, m, "count", 1);
  uint64_t size = k_number_after(in, m, "size", 0);
  uint64_t keep = k_number_after(in, m, "keep", 0);
  char req[300] = "{\"name\":\"";
  uint64_t rlen = __builtin_strlen(req);
  k_append(req, &rlen, name);
  k_append(req, &rlen, "\"}");
  uint64_t create = k_put(req, rlen);
  for (uint64_t i = 0; i < count; i++) {
    uint64_t ans = h_file_create(create);
    char text[256];
    k_get(ans, text, sizeof text);
    k_free(ans);
    if (text[2] != 'h') {
      char out[400] = "{\"made\":";
      uint64_t len = __builtin_strlen(out);
      k_append_number(out, &len, i);
      k_append(out, &len, ",\"refused\":");
      k_append(out, &len, text);
      k_append(out, &len, "}");
      k_output_text(out);
      return 0;
    }
    uint64_t handle = k_number_after(text, __builtin_strlen(text), "handle", 0);
    for (int b = 0; b < 8; b++) chunk[b] = (char)(handle >> (8 * b));
    for (uint64_t done = 0; done < size;) {
      uint64_t part = size - done < (1 << 20) ? size - done : (1 << 20);
      for (uint64_t j = 0; j < part; j++) chunk[8 + j] = (char)('a' + (done + j) % 26);
      uint64_t w = h_file_write(k_put(chunk, 8 + part));
      if (k_first(w) == 2) return k_fail_block(w, 1);
      k_free(w);
      done += part;
    }
    if (!keep) {
      char close[64] = "{\"handle\":";
      uint64_t len = __builtin_strlen(close);
      k_append_number(close, &len, handle);
      k_append(close, &len, "}");
      uint64_t c = h_file_close(k_put(close, len));
      if (!k_starts(c, "{\"ok\"")) return k_fail_block(c, 0);
      k_free(c);
    }
  }
  k_output_number("made", count);
  return 0;
}

/* Creates an output, writes to it and then spins until the host ends the
 * call: a call cut off by its time limit with a handle open. */
EXPORT(hold) int32_t hold(void) {
  uint64_t ans = h_file_create(k_put_text("{\"name\":\"held\"}"));
  char text[128];
  k_get(ans, text, sizeof text);
  uint64_t handle = k_number_after(text, __builtin_strlen(text), "handle", 0);
  for (int b = 0; b < 8; b++) chunk[b] = (char)(handle >> (8 * b));
  for (int j = 0; j < 4096; j++) chunk[8 + j] = 'h';
  h_file_write(k_put(chunk, 8 + 4096));
  volatile uint64_t spins = 0;
  for (;;) spins++;
}
