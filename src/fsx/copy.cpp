#include "fsx/fs.h"

#include <optional>

namespace cv::fsx {

using base::Ok;
using base::Result;
using base::Status;

namespace {

constexpr size_t kCopyBuffer = 262144;

// The source directories from the copy's root down to the one being copied. Links to
// directories are followed, so a link to one of these would copy the same tree into itself until
// paths grew too long; their identities are looked up only when a link needs comparing.
struct OnPath {
  std::string path;
  std::optional<std::string> key;
};

Status copyFile(FS& src, const std::string& path, int64_t size, FS& dst, const std::string& target,
                const Progress& progress) {
  std::unique_ptr<Reader> in = CV_TRY(src.Open(path));
  struct CloseReader {
    Reader& r;
    ~CloseReader() { (void)r.Close(); }
  } close_reader{*in};
  std::unique_ptr<Writer> out = CV_TRY(dst.Create(target));
  const std::string name = src.Base(path);
  std::vector<char> buf(kCopyBuffer);
  int64_t total = 0;
  for (;;) {
    auto n = in->Read(buf);
    if (!n.ok()) {
      (void)out->Close();
      return n.error();
    }
    if (*n == 0) return out->Close();
    if (auto w = out->Write(std::string_view(buf.data(), *n)); !w.ok()) {
      (void)out->Close();
      return w.error();
    }
    total += static_cast<int64_t>(*n);
    if (progress) progress(name, total, size);
  }
}

Status loopCheck(FS& src, const std::string& link, std::vector<OnPath>& on_path) {
  std::string key = CV_TRY(src.DirKey(link));
  for (OnPath& dir : on_path) {
    if (!dir.key) dir.key = CV_TRY(src.DirKey(dir.path));
    if (*dir.key == key) {
      return base::Errorf("copy {}: symbolic link loops back to {}", link, dir.path);
    }
  }
  return Ok();
}

Status copyTree(FS& src, const std::string& path, FS& dst, const std::string& target,
                const Progress& progress, std::vector<OnPath>& on_path) {
  if (auto made = dst.Mkdir(target); !made.ok()) {
    // Something already there (a directory to merge into, or anything else) is not an error
    // here; what goes wrong below it will be.
    if (!dst.Stat(target).ok()) return base::Wrap(made.error(), "mkdir {}: {}", target, made.error());
  }
  std::vector<Entry> entries = CV_TRY(src.ReadDir(path));
  on_path.push_back(OnPath{path, std::nullopt});
  for (const Entry& e : entries) {
    std::string child = src.Join(path, e.Name);
    std::string child_target = dst.Join(target, e.Name);
    if (e.IsDir) {
      if (e.Link) CV_TRY(loopCheck(src, child, on_path));
      CV_TRY(copyTree(src, child, dst, child_target, progress, on_path));
    } else {
      CV_TRY(copyFile(src, child, e.Size, dst, child_target, progress));
    }
  }
  on_path.pop_back();
  return Ok();
}

}  // namespace

Status Copy(FS& src, const std::string& path, FS& dst, const std::string& dir,
            const Progress& progress) {
  Entry e = CV_TRY(src.Stat(path));
  std::string target = dst.Join(dir, src.Base(path));
  if (e.IsDir) {
    std::vector<OnPath> on_path;
    return copyTree(src, path, dst, target, progress, on_path);
  }
  return copyFile(src, path, e.Size, dst, target, progress);
}

}  // namespace cv::fsx
