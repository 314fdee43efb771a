// bench_gendump: writes the benchmarks' large sample dump directories straight
// to files, far faster than dumping a loaded server would.
//
//   bench_gendump --out DIR [--dbs N] [--collections N] [--docs N]
//                 [--doc-size BYTES] [--gzip]
//
// Databases are named db0, db1, ...; collections c0, c1, ...; each document is
// {_id: <64-bit number>, n: <32-bit number>, name: "item-<i>", tags: [...],
// payload: <text padding the document to about --doc-size bytes>}; beside each
// data file a metadata file lists the indexes {_id: 1} and {n: 1}.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/gzip.h"
#include "base/io.h"
#include "platform/bson/codec.h"

namespace {

// Also the way out for file and encoding failures in main, so those print the usage text and end
// with status 2 as well. Files written before the failure stay on disk.
[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "bench_gendump: %s\n"
               "usage: bench_gendump --out DIR [--dbs N] [--collections N] [--docs N] "
               "[--doc-size BYTES] [--gzip]\n",
               why.c_str());
  std::exit(2);
}

// Accepts only a whole non-negative decimal number: empty text, a negative value or trailing
// characters end the program, so "12k" is refused rather than read as 12.
long Number(const char* text) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < 0) Usage(std::string("bad number: ") + text);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  long dbs = 1, collections = 2, docs = 100, doc_size = 256;
  bool gzip = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the loop's own index through the reference capture, so the option's value isn't
    // then parsed as an option itself.
    auto value = [&] {
      if (i + 1 >= argc) Usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--out") out = value();
    else if (a == "--dbs") dbs = Number(value());
    else if (a == "--collections") collections = Number(value());
    else if (a == "--docs") docs = Number(value());
    else if (a == "--doc-size") doc_size = Number(value());
    else if (a == "--gzip") gzip = true;
    else Usage("unknown argument " + a);
  }
  if (out.empty()) Usage("--out is required");

  // A count of zero is valid: no databases writes nothing, no collections leaves bare directories,
  // and no documents still gives each collection its data and metadata files.
  for (long d = 0; d < dbs; ++d) {
    std::filesystem::path dir = std::filesystem::path(out) / ("db" + std::to_string(d));
    std::filesystem::create_directories(dir);
    for (long c = 0; c < collections; ++c) {
      std::string name = "c" + std::to_string(c) + (gzip ? ".bson.gz" : ".bson");
      auto file = base::File::Create((dir / name).string());
      if (!file) Usage(file.error().Text());
      std::unique_ptr<base::GzipWriter> gz;
      // Borrowed pointer to whichever writer takes the documents; the file and the gzip writer
      // keep ownership and must outlive the loop below.
      base::Writer* w = file->get();
      if (gzip) {
        gz = std::make_unique<base::GzipWriter>(**file);
        w = gz.get();
      }
      std::string doc;
      for (long i = 0; i < docs; ++i) {
        // Ids restart at 0 in each collection and are unique within it, while n repeats after 1000
        // documents.
        bson::D fields{{"_id", static_cast<int64_t>(i)},
                       {"n", static_cast<int32_t>(i % 1000)},
                       {"name", "item-" + std::to_string(i)},
                       {"tags", bson::A{"sample", static_cast<int32_t>(c)}}};
        auto base = bson::Marshal(fields);
        // The 16 covers the payload field's own overhead of 14 bytes with a little to spare. For
        // document 0 of 256 bytes, the other fields take 74, so pad is 166 and the result is 254
        // bytes. When the size asked for is too small, the payload is empty and the document
        // exceeds it.
        long pad = doc_size - static_cast<long>(base->size()) - 16;
        fields.push_back({"payload", std::string(pad > 0 ? static_cast<size_t>(pad) : 0, 'x')});
        doc.clear();
        if (base::Error err = bson::AppendDocument(doc, fields)) Usage(err.Text());
        if (base::Error err = w->Write(doc).err) Usage(err.Text());
      }
      // The gzip stream must be finished before its file is closed, since closing it writes the
      // remaining compressed data and the trailer.
      if (gz) {
        if (base::Error err = gz->Close()) Usage(err.Text());
      }
      if (base::Error err = (*file)->Close()) Usage(err.Text());

      std::string ns = "db" + std::to_string(d) + ".c" + std::to_string(c);
      std::string meta = R"({"indexes":[{"v":2,"key":{"_id":1},"name":"_id_","ns":")" + ns +
                         R"("},{"v":2,"key":{"n":1},"name":"n_1","ns":")" + ns + R"("}]})";
      std::string meta_name = "c" + std::to_string(c) + (gzip ? ".metadata.json.gz" : ".metadata.json");
      auto meta_file = base::File::Create((dir / meta_name).string());
      if (!meta_file) Usage(meta_file.error().Text());
      if (gzip) {
        base::GzipWriter mgz(**meta_file);
        if (base::Error err = mgz.Write(meta).err) Usage(err.Text());
        if (base::Error err = mgz.Close()) Usage(err.Text());
      } else if (base::Error err = (*meta_file)->Write(meta).err) {
        Usage(err.Text());
      }
      if (base::Error err = (*meta_file)->Close()) Usage(err.Text());
    }
  }
  return 0;
}
