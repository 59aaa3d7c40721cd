#pragma once
// A command-line tool run as a child process, its standard output read line
// by line through a pipe and its standard error kept in a file, shared by
// the tools' tests. Main thread of the test only.

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace pelorin {

namespace fs = std::filesystem;

/// One run of the driver as a child process, its standard output read line
/// by line through a pipe and its standard error kept in a file.
class DriverProcess {
public:
    /// With `withInput`, the child's standard input is a pipe fed by `send`;
    /// otherwise it inherits the test's.
    DriverProcess(const std::vector<std::string>& arguments, const fs::path& errorFile,
                  const char* program = PELORIN_BACKUP_DRIVER, bool withInput = false) {
        // Everything the child needs is made before the fork: the media
        // libraries keep threads, so the child may only make system calls.
        std::vector<char*> argv{const_cast<char*>(program)};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const std::string errorPath = errorFile.string();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        int input[2] = {-1, -1};
        if (withInput && ::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            if (withInput) ::dup2(input[0], STDIN_FILENO);
            const int err = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (err >= 0) ::dup2(err, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = ::fdopen(fds[0], "r");
        if (withInput) {
            ::close(input[0]);
            input_ = input[1];
        }
    }
    ~DriverProcess() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            finish();
        }
        if (out_) std::fclose(out_);
        closeInput();
    }
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    /// The next line of standard output; nothing once it is closed.
    std::optional<std::string> nextLine() {
        char* line = nullptr;
        size_t capacity = 0;
        const ssize_t length = ::getline(&line, &capacity, out_);
        std::optional<std::string> text;
        if (length > 0) text = std::string(line, line[length - 1] == '\n' ? length - 1 : length);
        std::free(line);
        if (text) lines_.push_back(*text);
        return text;
    }
    void signal(int number) { ::kill(pid_, number); }
    /// Writes all of `text` to the child's standard input; false once the
    /// child stopped reading.
    bool send(const std::string& text) {
        std::size_t done = 0;
        const sighandler_t previous = ::signal(SIGPIPE, SIG_IGN);
        while (done < text.size()) {
            const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::signal(SIGPIPE, previous);
        return done == text.size();
    }
    void closeInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    /// Waits until the process has stopped (SIGSTOP); false when it ended instead.
    bool waitUntilStopped() {
        int status = 0;
        if (::waitpid(pid_, &status, WUNTRACED) != pid_) return false;
        if (WIFSTOPPED(status)) return true;
        waited_ = true;
        exitStatus_ = status;
        return false;
    }
    /// Reads the rest of the output and waits for the process; its exit code,
    /// or -signal when a signal ended it.
    int finish() {
        while (nextLine()) {
        }
        int status = exitStatus_;
        if (!waited_) ::waitpid(pid_, &status, 0);
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    pid_t pid_ = -1;
    bool waited_ = false;
    int exitStatus_ = 0;
    std::FILE* out_ = nullptr;
    int input_ = -1;
    std::vector<std::string> lines_;
};

} // namespace pelorin
