#include "zarn/connect/app/DiagnosticArchive.h"

#include <zip.h>

#include <QDir>
#include <QTemporaryDir>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "zarn/base/FileSystem.h"
#include "zarn/base/InitLogging.h"
#include "zarn/base/Logger.h"
#include "zarn/base/ZipArchive.h"
#include "zarn/net/RestApiClient.h"
#include "zarn/platform/win/core/OSVersion.h"
#include "zarn/trace/perfetto/PerfTracer.h"

namespace zarn {
namespace {

constexpr auto kHeaderPause = std::chrono::milliseconds(100);

Logger::LogComponent& Log() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const LogComponentPtr* const component =
      new LogComponentPtr(Logger::Instance()->CreateComponent("diag", {}));
  return **component;
}

// Builds that run at once would rewrite the one trace file while the other packs it.
std::mutex& PackingMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

// Adds a log location under `name`: a folder with its sub-folders, a file alone, nothing when
// it does not exist.
void AddLogLocation(zip_t* archive, const std::string& name, const std::string& path) {
  if (IsDirectory(path)) {
    ZipAddDirectory(archive, name, path, true);
    return;
  }
  FileInfo info;
  if (!GetFileInfo(path, info)) return;
  if (!ZipAddFile(archive, name, path)) {
    Log().Log(Logger::Error, "Unable to add file: {}", path);
  }
}

// libzip writes no file for an archive without entries; an empty archive is still an archive.
bool WriteEmptyArchive(const std::string& path) {
  static constexpr char kEndOfCentralDirectory[22] = {'P', 'K', 5, 6};
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(kEndOfCentralDirectory, sizeof(kEndOfCentralDirectory));
  file.close();
  return !file.fail();
}

// Packs both log locations into a new archive at `path`; true once it is finished on disk.
bool PackLogs(const std::string& path) {
  const std::string agentLogs = GetLogDirectory(false);
  const std::string serviceLogs = GetLogDirectory(true);

  std::lock_guard<std::mutex> lock(PackingMutex());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    zip_error_t details;
    zip_error_init_with_code(&details, error);
    Log().Log(Logger::Error, "Could not create archive: {}", zip_error_strerror(&details));
    zip_error_fini(&details);
    return false;
  }
  SavePerfTraceFile();
  AddLogLocation(archive, "agent", agentLogs);
  AddLogLocation(archive, "service", serviceLogs);
  const bool empty = zip_get_num_entries(archive, 0) == 0;
  if (zip_close(archive) != 0) {
    Log().Log(Logger::Error, "Could not finish archive: {}", zip_strerror(archive));
    zip_discard(archive);
    return false;
  }
  if (empty && !WriteEmptyArchive(path)) {
    Log().Log(Logger::Error, "Could not finish archive: {}", path);
    return false;
  }
  return true;
}

// Removes an archive and the folder made for it when it goes out of scope.
class ArchiveRemover {
 public:
  ArchiveRemover(LogComponentPtr log, std::string path)
      : log_(std::move(log)), path_(std::move(path)) {}
  ~ArchiveRemover() {
    std::error_code error;
    const std::filesystem::path archive(path_);
    std::filesystem::remove(archive, error);
    if (error) log_->Log(Logger::Warn, "Could not remove {}: {}", path_, error.message());
    std::filesystem::remove(archive.parent_path(), error);
    if (error) {
      log_->Log(Logger::Warn, "Could not remove {}: {}", archive.parent_path().string(),
                error.message());
    }
  }
  ArchiveRemover(const ArchiveRemover&) = delete;
  ArchiveRemover& operator=(const ArchiveRemover&) = delete;

 private:
  const LogComponentPtr log_;
  const std::string path_;
};

}  // namespace

bool UploadDiagnosticArchive(const LogComponentPtr& log, const std::string& deviceId,
                             const ConnectToken& token, const std::string& nonce) {
  std::string path;
  if (!CreateDiagnosticArchive(deviceId, path)) {
    log->Log(Logger::Error, "Failed to generate diagnostic archive");
    return false;
  }
  RestApiClient::Result result;
  {
    // The archive holds the logs: it does not outlive the upload, whatever the answer.
    ArchiveRemover remover(log, path);
    log->Log(Logger::Info, "Uploading diagnostic archive: {}", path);
    RestApiClient client(log);
    result = client.UploadDiagnostics(token, nonce, path);
  }
  if (result.status >= 200 && result.status <= 299) {
    log->Log(Logger::Info, "Diagnostic logs uploaded successfully");
    return true;
  }
  log->Log(Logger::Error, "Diagnostic upload failed: {}", result.ToString());
  return false;
}

void LogDiagnosticHeader(const std::string& deviceId) {
  Log().Log(Logger::Info, "Connect Version: {}", GetAppVersionString());
  Log().Log(Logger::Info, "Quelm Id: {}", deviceId);
  std::this_thread::sleep_for(kHeaderPause);
  // The archive must hold both lines, however busy the logger thread is.
  AsyncLogger::Instance().Flush();
}

bool SavePerfTraceFile() {
  // The archive always carries the trace; with nothing recording it holds no events.
  return PerfTracer::Instance().WriteTraceOrEmpty(GetLogDirectory(false) + "/perf.trace");
}

bool CreateDiagnosticArchive(const std::string& deviceId, std::string& outputPath) {
  // A new folder made by mkdtemp: mode 0700, a name no other process can take first.
  QTemporaryDir folder;
  if (!folder.isValid()) {
    Log().Log(Logger::Error, "Could not create temporary folder: {}",
              folder.errorString().toStdString());
    return false;
  }
  const std::string folderPath = QDir::toNativeSeparators(folder.path()).toStdString();
  SetFilePermissions(folderPath, 0700);

  LogDiagnosticHeader(deviceId);
  const std::string path = folderPath + QDir::separator().toLatin1() + kDiagnosticArchiveName;
  if (!PackLogs(path)) return false;  // the folder goes with `folder`
  SetFilePermissions(path, 0600);
  folder.setAutoRemove(false);
  outputPath = path;
  return true;
}

}  // namespace zarn
