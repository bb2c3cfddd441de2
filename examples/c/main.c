/* An example host in C: one quern_stream over a 16 kHz mono sound file, fed in 100 ms chunks as
 * from a client, with the built-in pocketsphinx recognisers and the Silero VAD; one JSON line per
 * final on stdout. Built only against an installed quern:
 *
 *   cc -std=c99 -o example_c main.c $(pkg-config --cflags --libs quern-c sndfile)
 *   ./example_c FILE.wav
 */
#include <quern.h>
#include <sndfile.h>
#include <stdio.h>

static void print_json_string(const char* s) {
  putchar('"');
  for (; *s; ++s) {
    const unsigned char c = (unsigned char)*s;
    if (c == '"' || c == '\\') {
      printf("\\%c", c);
    } else if (c < 0x20) {
      printf("\\u%04x", c);
    } else {
      putchar(c);
    }
  }
  putchar('"');
}

static void print_finals(const quern_update* update) {
  for (size_t i = 0; i < update->final_count; ++i) {
    const quern_final* f = &update->finals[i];
    printf("{\"type\":\"final\",\"text\":");
    print_json_string(f->text);
    printf(",\"reason\":");
    print_json_string(f->reason_text);
    printf(",\"start\":%.3f,\"end\":%.3f,\"words\":%zu}\n", f->start, f->end, f->word_count);
  }
}

static int failed(const char* what) {
  fprintf(stderr, "example_c: %s: %s\n", what, quern_last_error());
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: example_c FILE.wav (16 kHz mono)\n");
    return 2;
  }
  SF_INFO info = {0};
  SNDFILE* file = sf_open(argv[1], SFM_READ, &info);
  if (!file || info.samplerate != 16000 || info.channels != 1) {
    fprintf(stderr, "example_c: %s is not a readable 16 kHz mono file\n", argv[1]);
    return 1;
  }

  quern_set_log_level("warning");
  if (quern_provide_pocketsphinx(NULL) != QUERN_OK) return failed("pocketsphinx");
  quern_stream_options options;
  quern_stream_options_init(&options);
  options.vad_use_model = 1;
  quern_stream stream;
  if (quern_stream_create(&options, &stream) != QUERN_OK) return failed("create");
  if (quern_stream_load(stream) != QUERN_OK) return failed("load");

  float chunk[1600]; /* 100 ms */
  sf_count_t n;
  const quern_update* update;
  while ((n = sf_readf_float(file, chunk, 1600)) > 0) {
    if (quern_stream_feed(stream, chunk, (size_t)n, &update) != QUERN_OK) return failed("feed");
    print_finals(update);
    quern_update_free(update);
  }
  if (quern_stream_finish(stream, 0, &update) != QUERN_OK) return failed("finish");
  print_finals(update);
  quern_update_free(update);
  quern_stream_destroy(stream);
  sf_close(file);
  return 0;
}
