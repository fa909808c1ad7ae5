// Child processes on Windows: CreateProcessW with a UTF-16 command line quoted for the program's
// argument parser, no console window, a job object per child so a stop ends its whole tree, and
// overlapped named pipes on our side so every read and write can wait with a deadline. The job is
// created with kill-on-close: when the service ends, however it ends, the system closes its handle
// and ends whatever the child left running. Only the pipe and null-device handles meant for the child
// are inherited (an explicit handle list), never another handle of the service.
#include "platform/process.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwctype>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "platform/win32/wide.h"

namespace nimbra::platform {

using win32::Handle;
using win32::narrow;
using win32::widen;
using win32::env_var;

namespace {

// The exit code a killed tree reports, as a forced end from the command line would leave it.
constexpr UINT KILLED_EXIT_CODE = 1;
constexpr DWORD PIPE_BUFFER = 65536;

// Milliseconds left until the deadline, rounded up, below INFINITE.
DWORD wait_ms(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  long long ms = (left + 999) / 1000;
  return static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
}

// The system's text for an error code, in English where the system has it, without the line end.
std::string error_text(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? trim(narrow(std::wstring_view(buf, n))) : std::string();
  if (buf) LocalFree(buf);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

std::system_error sys_error(const std::string& what, DWORD code = GetLastError()) {
  return {win32::win_error(code), what + ": " + error_text(code)};
}

bool iequals(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

bool iequals(std::string_view a, std::string_view b) { return to_lower(a) == to_lower(b); }

// The executable suffixes of PATHEXT, lower-cased, with the system's default where it is unset.
std::vector<std::string> path_extensions() {
  std::string list = narrow(env_var(L"PATHEXT"));
  if (trim(list).empty()) list = ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> out;
  for (auto& e : split(list, ';')) {
    std::string ext = to_lower(trim(e));
    if (ext.size() > 1 && ext[0] == '.') out.push_back(ext);
  }
  return out;
}

bool is_batch_file(const std::filesystem::path& p) {
  std::string ext = to_lower(narrow(p.extension().wstring()));
  return ext == ".bat" || ext == ".cmd";
}

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_regular_file(p, ec);
}

// One argument as the C runtime's parser reads it back: as it is when it holds no blank or quote,
// else in quotes with the backslashes before a quote (or the closing one) doubled.
std::wstring quote_arg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring q = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') q.append(backslashes * 2 + 1, L'\\');
    else q.append(backslashes, L'\\');
    backslashes = 0;
    q.push_back(c);
  }
  q.append(backslashes * 2, L'\\');
  q.push_back(L'"');
  return q;
}

// The program's own name in a command line: the system reads it up to the closing quote, with no
// backslash escapes (a file name cannot hold a quote).
std::wstring quote_program(const std::wstring& name) {
  if (!name.empty() && name.find_first_of(L" \t") == std::wstring::npos) return name;
  return L"\"" + name + L"\"";
}

std::wstring system_cmd() {
  std::wstring comspec = env_var(L"COMSPEC");
  if (!trim(narrow(comspec)).empty()) return comspec;
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    std::filesystem::path cmd = std::filesystem::path(std::wstring(dir, n)) / L"cmd.exe";
    if (is_file(cmd)) return cmd.wstring();
  }
  return L"cmd.exe";
}

// The child's environment as NAME=VALUE entries (names compared without regard to case, as the
// system does), sorted as CreateProcessW expects its block.
std::vector<std::wstring> build_env(const SpawnOptions& o) {
  std::vector<std::wstring> env;
  if (!o.clear_env) {
    if (wchar_t* block = GetEnvironmentStringsW()) {
      for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) env.emplace_back(e);
      FreeEnvironmentStringsW(block);
    }
  }
  for (const auto& [name, value] : o.env) {
    std::wstring key = widen(name);
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::wstring& v) {
                               // Entries such as "=C:=C:\dir" name the drive's folder; their name starts at 1.
                               size_t eq = v.find(L'=', 1);
                               return eq != std::wstring::npos && iequals(std::wstring_view(v).substr(0, eq), key);
                             }),
              env.end());
    if (value) env.push_back(key + L"=" + widen(*value));
  }
  auto name_of = [](const std::wstring& v) {
    size_t eq = v.find(L'=', 1);
    std::wstring n = v.substr(0, eq);
    for (auto& c : n) c = static_cast<wchar_t>(std::towupper(c));
    return n;
  };
  std::stable_sort(env.begin(), env.end(),
                   [&](const std::wstring& a, const std::wstring& b) { return name_of(a) < name_of(b); });
  return env;
}

std::optional<std::string> env_path(const std::vector<std::wstring>& env) {
  for (const auto& v : env) {
    size_t eq = v.find(L'=', 1);
    if (eq != std::wstring::npos && iequals(std::wstring_view(v).substr(0, eq), L"PATH"))
      return narrow(v.substr(eq + 1));
  }
  return std::nullopt;
}

bool has_separator(const std::string& name) { return name.find_first_of("/\\:") != std::string::npos; }

// The program to start: a name with a folder or drive as given (with PATHEXT's suffixes tried when it
// names no file), else the first executable file of that name in the child's PATH.
std::filesystem::path find_program(const std::string& name, const std::vector<std::wstring>& env) {
  if (name.empty()) throw SpawnError("cannot start a process: the program name is empty");
  if (has_separator(name)) {
    std::filesystem::path p(widen(name));
    if (is_file(p)) return p;
    for (const auto& ext : path_extensions()) {
      std::filesystem::path candidate(widen(name + ext));
      if (is_file(candidate)) return candidate;
    }
    throw SpawnError("cannot start '" + name + "': " + std::generic_category().message(ENOENT));
  }
  std::optional<std::string> path = env_path(env);
  std::filesystem::path found = find_on_path(name, path ? *path : std::string());
  if (!found.empty()) return found;
  throw SpawnError("cannot start '" + name + "': program not found in PATH");
}

// A pipe whose end on our side is overlapped (so reads and writes can wait with a deadline) and whose
// end for the child is an ordinary inheritable handle.
struct PipePair {
  Handle ours;
  Handle child;
};

PipePair make_pipe(bool child_reads) {
  static std::atomic<unsigned> counter{0};
  std::wstring name = L"\\\\.\\pipe\\nimbra-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
  DWORD open_mode =
      (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
  Handle ours(CreateNamedPipeW(name.c_str(), open_mode,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                               PIPE_BUFFER, PIPE_BUFFER, 0, nullptr));
  if (!ours) throw sys_error("creating a pipe");
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // One instance only: once this end is connected nobody else can open the pipe, and should anyone
  // have got there first, the open fails.
  Handle child(
      CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, nullptr));
  if (!child) throw sys_error("opening a pipe");
  return {std::move(ours), std::move(child)};
}

Handle open_null() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle h(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                       nullptr));
  if (!h) throw sys_error("opening the null device");
  return h;
}

// The service's own standard stream as an inheritable handle; the null device where there is none,
// and for a console as standard input (a windowless child cannot read it).
Handle inherit_std(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return open_null();
  if (which == STD_INPUT_HANDLE && GetFileType(h) == FILE_TYPE_CHAR) return open_null();
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return open_null();
  return Handle(dup);
}

// Jobs whose program ended while processes it started still run. Their handles stay open, so those
// processes end with the service (kill-on-close); each is released once its job is empty.
std::mutex g_lingering_mu;
std::vector<HANDLE> g_lingering;

DWORD active_processes(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) return 0;
  return info.ActiveProcesses;
}

void release_empty_jobs() {
  std::lock_guard<std::mutex> lock(g_lingering_mu);
  auto empty = [](HANDLE job) {
    if (active_processes(job) > 0) return false;
    CloseHandle(job);
    return true;
  };
  g_lingering.erase(std::remove_if(g_lingering.begin(), g_lingering.end(), empty), g_lingering.end());
}

// STARTUPINFOEXW's attribute list, released however the spawn ends.
class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    buf_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!InitializeProcThreadAttributeList(list_, count, 0, &size)) {
      list_ = nullptr;
      throw sys_error("preparing the process attributes");
    }
  }
  ~AttributeList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

enum class Got { data, eof, pending };

// One overlapped pipe end of ours and the operation in flight on it. A read that outlives its
// deadline stays pending and is taken up by the next call, so no byte is lost to a time-out.
struct PipeEnd {
  Handle pipe;
  Handle event;  // manual reset, signalled when the operation completes
  OVERLAPPED ov{};
  std::string buf;
  bool pending = false;
  std::string spill;  // bytes read but not yet handed out

  explicit PipeEnd(Handle h) : pipe(std::move(h)), event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!event) throw sys_error("creating an event");
  }
  ~PipeEnd() { cancel(); }
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  // Ends an operation in flight before the buffer it writes to goes away.
  void cancel() {
    if (!pending || !pipe) return;
    CancelIoEx(pipe.get(), &ov);
    DWORD n = 0;
    GetOverlappedResult(pipe.get(), &ov, &n, TRUE);
    pending = false;
  }

  // Starts a read when none is in flight and takes a finished one into `sink`; never waits.
  Got step(std::string& sink) {
    DWORD n = 0;
    if (!pending) {
      buf.resize(PIPE_BUFFER);
      ov = OVERLAPPED{};
      ov.hEvent = event.get();
      if (!ReadFile(pipe.get(), buf.data(), PIPE_BUFFER, nullptr, &ov)) {
        DWORD err = GetLastError();
        if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_HANDLE_EOF) return Got::eof;
        if (err != ERROR_IO_PENDING) throw sys_error("reading child output", err);
      }
      pending = true;
    }
    if (!GetOverlappedResult(pipe.get(), &ov, &n, FALSE)) {
      DWORD err = GetLastError();
      if (err == ERROR_IO_INCOMPLETE) return Got::pending;
      pending = false;
      if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_HANDLE_EOF ||
          err == ERROR_OPERATION_ABORTED)
        return Got::eof;
      throw sys_error("reading child output", err);
    }
    pending = false;
    sink.append(buf.data(), n);
    return Got::data;
  }
};

}  // namespace

struct Process::Native {
  Handle process;
  Handle job;  // empty when the system refused to put the child in one
  bool kill_on_close = true;
  std::unique_ptr<PipeEnd> out;
  std::unique_ptr<PipeEnd> err;
  std::unique_ptr<PipeEnd> in;  // guarded by Process::in_mu_
};

// The command shell takes the rest of its command line as it is (it does not use the C runtime's
// parser), so spawn passes what follows "/c" through unquoted; see command_line below.
std::vector<std::string> shell_argv(const std::string& command_line) {
  return {narrow(system_cmd()), "/c", command_line};
}

namespace {

// The UTF-16 command line for the program and arguments. The command shell with /c gets its command
// wrapped in one pair of quotes, which it strips (the form every shell caller on this system uses).
// A batch file runs through the command shell too, its arguments quoted for that shell.
std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& argv,
                          std::wstring& application) {
  std::wstring line;
  if (is_batch_file(program)) {
    application = system_cmd();
    line = quote_program(application) + L" /d /s /c \"\"" + program.wstring() + L"\"";
    for (size_t i = 1; i < argv.size(); ++i) line += L" " + widen(shell_quote(argv[i]));
    return line + L"\"";
  }
  application = program.wstring();
  if (iequals(program.filename().wstring(), L"cmd.exe") && argv.size() >= 3 && iequals(argv[1], "/c")) {
    std::vector<std::string> rest(argv.begin() + 2, argv.end());
    return quote_program(widen(argv[0])) + L" /c \"" + widen(join(rest, " ")) + L"\"";
  }
  line = quote_program(widen(argv[0]));
  for (size_t i = 1; i < argv.size(); ++i) line += L" " + quote_arg(widen(argv[i]));
  return line;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Spawning

std::shared_ptr<Process> Process::spawn(const SpawnOptions& o) {
  if (o.argv.empty()) throw SpawnError("cannot start a process: no program given");
  if (o.in == Stdio::merge || o.out == Stdio::merge) throw SpawnError("only standard error can be merged");
  release_empty_jobs();

  std::vector<std::wstring> env = build_env(o);
  std::filesystem::path program = find_program(o.argv[0], env);
  const std::string start = "cannot start '" + o.argv[0] + "'";

  std::wstring cwd = o.cwd.empty() ? std::wstring() : o.cwd.wstring();
  if (!cwd.empty()) {
    std::error_code ec;
    auto st = std::filesystem::status(o.cwd, ec);
    int err = 0;
    if (!std::filesystem::exists(st)) err = ENOENT;
    else if (!std::filesystem::is_directory(st)) err = ENOTDIR;
    if (err) throw SpawnError(start + " in '" + narrow(cwd) + "': " + std::generic_category().message(err));
  }

  auto native = std::make_shared<Native>();
  Handle child_std[3];
  try {
    auto setup = [&](int index, Stdio mode, std::unique_ptr<PipeEnd>& ours) {
      static const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
      if (mode == Stdio::pipe) {
        PipePair p = make_pipe(index == 0);
        ours = std::make_unique<PipeEnd>(std::move(p.ours));
        child_std[index] = std::move(p.child);
      } else if (mode == Stdio::null) {
        child_std[index] = open_null();
      } else if (mode == Stdio::inherit) {
        child_std[index] = inherit_std(std_ids[index]);
      }
    };
    setup(0, o.in, native->in);
    setup(1, o.out, native->out);
    if (o.err != Stdio::merge) setup(2, o.err, native->err);
  } catch (const std::system_error& e) {
    throw SpawnError(start + ": " + e.what());
  }
  HANDLE std_handles[3] = {child_std[0].get(), child_std[1].get(),
                           o.err == Stdio::merge ? child_std[1].get() : child_std[2].get()};
  std::vector<HANDLE> inherited;
  for (HANDLE h : std_handles)
    if (h && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);

  std::wstring application;
  std::wstring line = command_line(program, o.argv, application);
  std::vector<wchar_t> line_buf(line.begin(), line.end());
  line_buf.push_back(L'\0');
  std::wstring env_block;
  for (const auto& e : env) {
    env_block += e;
    env_block.push_back(L'\0');
  }
  if (env.empty()) env_block.push_back(L'\0');
  env_block.push_back(L'\0');

  // The job first, so the child is in it before it runs a single instruction.
  native->kill_on_close = o.watched;
  native->job.reset(CreateJobObjectW(nullptr, nullptr));
  if (native->job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Watched, everything in the job ends with the service; unwatched (a browser that must outlive
    // it), the job only serves a stop.
    limits.BasicLimitInformation.LimitFlags =
        o.watched ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    SetInformationJobObject(native->job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  PROCESS_INFORMATION pi{};
  {
    std::optional<AttributeList> attrs;
    try {
      attrs.emplace(1);
      if (!UpdateProcThreadAttribute(attrs->get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr))
        throw sys_error("preparing the process attributes");
    } catch (const std::system_error& e) {
      throw SpawnError(start + ": " + e.what());
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = std_handles[0];
    si.StartupInfo.hStdOutput = std_handles[1];
    si.StartupInfo.hStdError = std_handles[2];
    si.lpAttributeList = attrs->get();
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
    if (!CreateProcessW(application.c_str(), line_buf.data(), nullptr, nullptr, TRUE, flags, env_block.data(),
                        cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi)) {
      DWORD err = GetLastError();
      if (err == ERROR_DIRECTORY && !cwd.empty())
        throw SpawnError(start + " in '" + narrow(cwd) + "': " + error_text(err));
      throw SpawnError(start + ": " + error_text(err));
    }
  }
  native->process.reset(pi.hProcess);
  Handle thread(pi.hThread);
  if (native->job && !AssignProcessToJobObject(native->job.get(), pi.hProcess)) {
    // An older system that keeps the service in a job of its own refuses nested jobs: the child then
    // runs alone and a stop ends only the child.
    log::get("nimbra.platform")
        ->warn("cannot put process {} in a job ({}); a stop ends only that process", pi.dwProcessId,
               error_text(GetLastError()));
    native->job.reset();
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    DWORD err = GetLastError();
    TerminateProcess(pi.hProcess, KILLED_EXIT_CODE);
    throw SpawnError(start + ": " + error_text(err));
  }
  for (auto& h : child_std) h.reset();

  std::shared_ptr<Process> proc(new Process());
  proc->pid_ = static_cast<int>(pi.dwProcessId);
  proc->out_.fd = native->out ? 1 : -1;
  proc->err_.fd = native->err ? 2 : -1;
  proc->in_fd_ = native->in ? 0 : -1;
  proc->native_ = std::move(native);
  return proc;
}

Process::~Process() {
  if (!native_) return;
  if (!exit_code()) {
    kill_tree();
    wait_for(std::chrono::milliseconds(2000));
  }
  native_->out.reset();
  native_->err.reset();
  native_->in.reset();
  // A job that still holds processes the program left behind stays open until they end or the
  // service does, as long as nobody asked for the tree to be killed.
  if (native_->job && native_->kill_on_close && !kill_sent_ && active_processes(native_->job.get()) > 0) {
    std::lock_guard<std::mutex> lock(g_lingering_mu);
    g_lingering.push_back(native_->job.release());
  }
  native_.reset();
  release_empty_jobs();
}

// ---------------------------------------------------------------------------------------------
// Output and input

OutputRead Process::read_some(Output which, Deadline deadline, size_t max) {
  Stream& s = stream(which);
  PipeEnd* end = which == Output::out ? native_->out.get() : native_->err.get();
  if (!end) throw std::runtime_error("the output stream is not a pipe");
  max = std::max<size_t>(max, 1);
  for (;;) {
    if (!end->spill.empty()) {
      size_t n = std::min(max, end->spill.size());
      std::string text = end->spill.substr(0, n);
      end->spill.erase(0, n);
      return {ReadStatus::data, std::move(text)};
    }
    if (s.eof) return {ReadStatus::eof, {}};
    Got got = end->step(end->spill);
    if (got == Got::data) continue;
    if (got == Got::eof) {
      s.eof = true;
      continue;
    }
    DWORD ms = wait_ms(deadline);
    if (ms == 0) return {ReadStatus::timeout, {}};
    DWORD w = WaitForSingleObject(end->event.get(), ms);
    if (w == WAIT_FAILED) throw sys_error("waiting for child output");
    if (w == WAIT_TIMEOUT && Clock::now() >= deadline) return {ReadStatus::timeout, {}};
  }
}

void Process::write_stdin(std::string_view data, Deadline deadline) {
  std::lock_guard<std::mutex> lock(in_mu_);
  PipeEnd* end = native_->in.get();
  if (!end) throw std::runtime_error("standard input is closed");
  size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, PIPE_BUFFER));
    end->ov = OVERLAPPED{};
    end->ov.hEvent = end->event.get();
    DWORD n = 0;
    auto broken = [](DWORD err) { return err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA; };
    if (!WriteFile(end->pipe.get(), data.data() + done, chunk, nullptr, &end->ov)) {
      DWORD err = GetLastError();
      if (broken(err)) throw std::runtime_error("broken pipe: the process no longer reads its input");
      if (err != ERROR_IO_PENDING) throw sys_error("writing standard input", err);
      DWORD w = WaitForSingleObject(end->event.get(), wait_ms(deadline));
      if (w != WAIT_OBJECT_0) {
        CancelIoEx(end->pipe.get(), &end->ov);
        if (!GetOverlappedResult(end->pipe.get(), &end->ov, &n, TRUE) || n == 0)
          throw std::runtime_error("timed out writing standard input");
        done += n;
        continue;
      }
    }
    if (!GetOverlappedResult(end->pipe.get(), &end->ov, &n, TRUE)) {
      DWORD err = GetLastError();
      if (broken(err)) throw std::runtime_error("broken pipe: the process no longer reads its input");
      throw sys_error("writing standard input", err);
    }
    done += n;
  }
}

void Process::close_stdin() {
  std::lock_guard<std::mutex> lock(in_mu_);
  native_->in.reset();
  in_fd_ = -1;
}

// ---------------------------------------------------------------------------------------------
// Waiting and stopping

std::optional<int> Process::exit_code() {
  std::lock_guard<std::mutex> lock(state_mu_);
  if (exit_) return exit_;
  if (WaitForSingleObject(native_->process.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (GetExitCodeProcess(native_->process.get(), &code)) exit_ = static_cast<int>(code);
  return exit_;
}

std::optional<int> Process::wait_until(Deadline deadline) {
  for (;;) {
    if (auto code = exit_code()) return code;
    DWORD ms = wait_ms(deadline);
    if (ms == 0) return std::nullopt;
    if (WaitForSingleObject(native_->process.get(), ms) == WAIT_FAILED)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<DWORD>(ms, 50)));
  }
}

// Not used on this system: the job object is the tree.
void Process::signal_tree(char, int, bool) {}
void Process::signal_group(int, bool) {}
bool Process::leader_ended_within(std::chrono::milliseconds limit) { return wait_for(limit).has_value(); }

void Process::terminate_tree() { kill_tree(false); }

void Process::kill_tree(bool report_failure) {
  kill_sent_ = true;
  if (native_->job) {
    if (TerminateJobObject(native_->job.get(), KILLED_EXIT_CODE)) return;
    DWORD err = GetLastError();
    if (report_failure) throw sys_error("killing the processes of " + std::to_string(pid_), err);
    return;
  }
  if (TerminateProcess(native_->process.get(), KILLED_EXIT_CODE)) return;
  DWORD err = GetLastError();
  // A process that has already ended refuses with "access denied": there is nothing left to kill.
  if (exit_code()) return;
  if (report_failure) throw sys_error("killing process " + std::to_string(pid_), err);
}

void Process::stop_tree(std::chrono::milliseconds grace) {
  kill_tree(true);
  wait_for(grace);
}

// ---------------------------------------------------------------------------------------------
// Run to the end, collecting output

// Reads both output pipes into `out` and `err` until both are at end (true) or the deadline passes.
bool Process::drain_both(std::string& out, std::string& err, Deadline deadline) {
  for (;;) {
    HANDLE events[2];
    DWORD n = 0;
    struct Source {
      PipeEnd* end;
      Process::Stream* stream;
      std::string* sink;
    };
    for (Source src : {Source{native_->out.get(), &out_, &out}, Source{native_->err.get(), &err_, &err}}) {
      if (!src.end || src.stream->eof) continue;
      for (;;) {
        Got got = src.end->step(*src.sink);
        if (got == Got::data) continue;
        if (got == Got::eof) src.stream->eof = true;
        else events[n++] = src.end->event.get();
        break;
      }
    }
    if (n == 0) return true;
    DWORD ms = wait_ms(deadline);
    if (ms == 0) return false;
    DWORD w = WaitForMultipleObjects(n, events, FALSE, ms);
    if (w == WAIT_FAILED) throw sys_error("waiting for child output");
  }
}

// ---------------------------------------------------------------------------------------------
// Programs and the shell

std::string shell_quote(std::string_view value) {
  // First the quoting the program's argument parser undoes, then a caret before every character
  // the command shell would act on (quotes included), so the shell passes the word through whole.
  std::string q = "\"";
  size_t backslashes = 0;
  for (char c : value) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') q.append(backslashes * 2 + 1, '\\');
    else q.append(backslashes, '\\');
    backslashes = 0;
    q.push_back(c);
  }
  q.append(backslashes * 2, '\\');
  q.push_back('"');
  std::string out;
  for (char c : q) {
    if (std::strchr("()%!^\"<>&|", c)) out.push_back('^');
    out.push_back(c);
  }
  return out;
}

bool is_executable_file(const std::filesystem::path& path) {
  if (!is_file(path)) return false;
  std::string ext = to_lower(narrow(path.extension().wstring()));
  auto exts = path_extensions();
  return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

std::filesystem::path find_on_path(const std::string& name, const std::optional<std::string>& path_list) {
  if (name.empty() || has_separator(name)) return {};
  std::string list = path_list ? *path_list : narrow(env_var(L"PATH"));
  const auto exts = path_extensions();
  const bool has_ext = !std::filesystem::path(widen(name)).extension().empty();
  for (auto dir : split(list, ';')) {
    dir = trim(dir);
    // An entry may be quoted ("C:\Program Files\x"); the quotes are not part of the folder.
    dir.erase(std::remove(dir.begin(), dir.end(), '"'), dir.end());
    if (dir.empty()) continue;
    std::filesystem::path base = std::filesystem::path(widen(dir)) / widen(name);
    // A name with a suffix is tried as it is first, then with each executable suffix appended.
    if (has_ext && is_executable_file(base)) return base;
    for (const auto& ext : exts) {
      std::filesystem::path candidate = base;
      candidate += widen(ext);
      if (is_file(candidate)) return candidate;
    }
  }
  return {};
}

}  // namespace nimbra::platform
