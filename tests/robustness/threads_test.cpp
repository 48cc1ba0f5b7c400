// Many compressions and decompressions at once, each on its own record,
// give exactly the single-threaded results. The library keeps no mutable
// global state; under ThreadSanitizer (make tsan) this test also shows that
// nothing is shared behind the records' backs.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/codec_helpers.h"
#include "support/test_support.h"

namespace {

using bytes = std::vector<uint8_t>;
using testing_support::image;

// One named piece of work; run is called once for the single-threaded reference and then again
// from every worker, so it must give the same bytes each time.
struct job {
  std::string name;
  std::function<bytes()> run;  // returns the file written or the pixels read
};

// Lossless rotation of a file into a new one, with its markers.
bytes rotate(const bytes &jpeg, int transform) {
  // Each call builds its own error recorder, source, destination and both records, so concurrent
  // rotations share only the read-only input.
  testing_support::error_recorder errors;
  testing_support::memory_source src(jpeg);
  testing_support::memory_destination dest;
  jpeg_decompressor d;
  jpeg_compressor c;
  d.error_handler = &errors.handler;
  c.error_handler = &errors.handler;
  jpeg_create_decompress(&d);
  jpeg_create_compress(&c);
  src.install(&d);
  dest.install(&c);
  // Marker saving is set up before the header is read, so that jcopy_markers_execute has the
  // markers to copy.
  jcopy_markers_setup(&d, COPY_ALL);
  jpeg_read_header(&d, 1);
  jpeg_transform_request request{};
  request.transform = transform;
  jtransform_request_workspace(&d, &request);
  virt_block_array *source = jpeg_read_coefficients(&d);
  jpeg_copy_critical_parameters(&d, &c);
  // The workspace is requested before the coefficients are read, and the compressor writes the
  // arrays returned here rather than source.
  virt_block_array *arrays = jtransform_adjust_parameters(&d, &c, source, &request);
  jpeg_write_coefficients(&c, arrays);
  jcopy_markers_execute(&d, &c);
  jtransform_execute_transformation(&d, &c, source, &request);
  jpeg_finish_compress(&c);
  jpeg_finish_decompress(&d);
  jpeg_destroy_compress(&c);
  jpeg_destroy_decompress(&d);
  return dest.bytes();
}

std::vector<job> make_jobs() {
  // Inputs are made once, before any thread starts, and only read after.
  static const image photo = testing_support::make_photo(160, 120, 3, 11);
  static const image gray = testing_support::make_photo(70, 50, 1, 12);
  static const image cmyk = testing_support::make_photo(40, 40, 4, 13);
  static const bytes baseline = codec_helpers::library_encode(photo, {});
  static const bytes progressive = [] {
    codec_helpers::encode_options o;
    o.progressive = true;
    o.restart_interval = 3;
    return codec_helpers::library_encode(photo, o);
  }();

  std::vector<job> jobs;
  // Jobs capture the image or file by reference, and each of those is a function-local static
  // above, so the references outlive make_jobs; the options are captured by copy, so reusing e and
  // d afterwards does not change earlier jobs.
  auto encoding = [&jobs](const char *name, const image &img, const codec_helpers::encode_options &o) {
    jobs.push_back({name, [&img, o] { return codec_helpers::library_encode(img, o); }});
  };
  auto decoding = [&jobs](const char *name, const bytes &file, const codec_helpers::decode_options &o) {
    jobs.push_back({name, [&file, o] { return codec_helpers::decode(file, o).img.pixels; }});
  };

  codec_helpers::encode_options e;
  encoding("encode baseline", photo, e);
  e.progressive = true;
  e.optimize = true;
  encoding("encode progressive optimized", photo, e);
  e = {};
  e.method = DCT_FLOAT;
  e.luma_h = 1;
  e.luma_v = 1;
  e.restart_rows = 1;
  encoding("encode float 4:4:4 restarts", photo, e);
  e = {};
  e.method = DCT_IFAST;
  encoding("encode grey fast", gray, e);
  e = {};
  e.progressive = true;
  encoding("encode CMYK progressive", cmyk, e);

  codec_helpers::decode_options d;
  decoding("decode baseline", baseline, d);
  decoding("decode progressive", progressive, d);
  d.scale_denominator = 4;
  d.method = DCT_IFAST;
  decoding("decode progressive 1/4 fast", progressive, d);
  d = {};
  d.fancy = false;
  d.rows_per_call = 2;
  decoding("decode baseline merged", baseline, d);
  d = {};
  d.out = CS_GRAYSCALE;
  d.method = DCT_FLOAT;
  d.suspending = true;
  d.source_chunk = 97;
  decoding("decode progressive grey float suspending", progressive, d);
  jobs.push_back({"rotate baseline 90", [] { return rotate(baseline, TRANSFORM_ROT_90); }});
  jobs.push_back({"transpose progressive", [] { return rotate(progressive, TRANSFORM_TRANSPOSE); }});
  return jobs;
}

TEST(Threads, ManyRecordsAtOnceMatchASingleThread) {
  std::vector<job> jobs = make_jobs();
  std::vector<bytes> expected;
  // Reference results come from this thread, one job at a time, before any worker starts.
  for (const job &j : jobs) expected.push_back(j.run());

  constexpr int THREADS = 8;
  constexpr int ROUNDS = 3;
  // One failure list per thread, so no two workers push to the same vector; they are reported only
  // after every join.
  std::vector<std::vector<std::string>> failures(THREADS);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back([&, t] {
      // Each worker counts itself in and spins until all eight have started, so the jobs truly
      // overlap instead of one thread finishing before the next is created.
      ready++;
      while (ready.load() < THREADS) std::this_thread::yield();
      // Each thread walks the jobs from a different starting point, so
      // different kinds of work overlap.
      for (int round = 0; round < ROUNDS; round++) {
        for (size_t i = 0; i < jobs.size(); i++) {
          // With twelve jobs, thread t starts at job 3t mod 12: thread 1 starts at job 3, thread 5
          // also at job 3 (15 mod 12), thread 4 back at job 0.
          size_t k = (i + static_cast<size_t>(t) * 3) % jobs.size();
          try {
            if (jobs[k].run() != expected[k]) failures[t].push_back(jobs[k].name + ": different result");
          } catch (const std::exception &e) {
            failures[t].push_back(jobs[k].name + ": " + e.what());
          }
        }
      }
    });
  }
  for (std::thread &th : threads) th.join();
  for (int t = 0; t < THREADS; t++)
    for (const std::string &f : failures[t]) ADD_FAILURE() << "thread " << t << ": " << f;
}

}  // namespace
