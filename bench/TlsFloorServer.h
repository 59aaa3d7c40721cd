/*
 * Runs a real web server as a child process. The constructor writes the key, certificate and
 * configuration into `base`, has the kernel choose a port, forks the server and probes it with a
 * client pinned to the same identity, so a constructed object has already answered once. `pid_`
 * links the fork to `stop()`, which ends the child both after a failed start and on destruction.
 */
#pragma once
// The floor of the phone-server benchmarks: nginx (or `openssl s_server
// -WWW` when nginx is missing) serving a folder of static files over
// loopback TLS 1.3 with the server's own certificate, so the only difference
// a benchmark measures is our server's work. Started in the constructor,
// stopped in the destructor.

#include "PelorinServer/Http/PinnedClient.h"
#include "PelorinServer/Identity/ServerIdentity.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pelorin::bench {

class TlsFloorServer {
public:
    /// Serves the files of `www`; its own files go in `base`. `probePath`
    /// names a file of `www` ("/name") asked for until the server answers.
    TlsFloorServer(const ServerIdentity& identity, const std::filesystem::path& base, const std::filesystem::path& www,
                   const std::string& probePath) {
        writePem(identity, base);
        port_ = freePort();
        const bool haveNginx = std::filesystem::exists("/usr/sbin/nginx");
        if (haveNginx) {
            // The temporary stream closes at the end of this statement, so the file is complete
            // before the fork. `daemon off` keeps nginx in the forked process, which makes `pid_`
            // the right process to signal and wait for.
            std::ofstream(base / "nginx.conf")
                << "daemon off; worker_processes 1; error_log " << (base / "nginx.err").string() << ";\n"
                << "pid " << (base / "nginx.pid").string() << ";\n"
                << "events { worker_connections 64; }\n"
                << "http { access_log off; sendfile on; client_body_temp_path " << base.string() << ";\n"
                << " server { listen 127.0.0.1:" << port_ << " ssl;\n"
                << "  ssl_certificate " << (base / "cert.pem").string() << "; ssl_certificate_key "
                << (base / "key.pem").string() << "; ssl_protocols TLSv1.3;\n"
                << "  root " << www.string() << "; } }\n";
            name_ = "nginx";
        } else {
            name_ = "openssl s_server -WWW";
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // `-WWW` resolves names against the current directory, so the child moves to `www`
            // first. It leaves through `_exit`, which skips the exit handlers and stdio buffers
            // copied from the parent.
            if (::chdir(www.c_str()) != 0) ::_exit(127);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (haveNginx)
                ::execl("/usr/sbin/nginx", "nginx", "-e", (base / "nginx.err").c_str(), "-p", base.c_str(), "-c",
                        (base / "nginx.conf").c_str(), nullptr);
            else
                ::execlp("openssl", "openssl", "s_server", "-WWW", "-tls1_3", "-accept", std::to_string(port_).c_str(),
                         "-cert", (base / "cert.pem").c_str(), "-key", (base / "key.pem").c_str(), nullptr);
            ::_exit(127);
        }
        // At most 100 tries with 50 ms pauses: 5 seconds of sleep plus the time of the probes. An
        // exception or a status other than 206 counts as not ready yet.
        for (int i = 0; i < 100; ++i) {
            try {
                PinnedClient probe("127.0.0.1", port_, identity.pin(), std::chrono::seconds(5));
                if (probe.request("GET", probePath, {{"Range", "bytes=0-0"}}).status == 206) return;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // A constructor that throws gets no destructor call, so the child must be ended here.
        stop();
        throw std::runtime_error("the floor server did not start");
    }
    ~TlsFloorServer() { stop(); }
    TlsFloorServer(const TlsFloorServer&) = delete;
    TlsFloorServer& operator=(const TlsFloorServer&) = delete;

    uint16_t port() const { return port_; }
    const std::string& name() const { return name_; }

private:
    void stop() {
        // To `kill`, 0 means the caller's process group and -1 every process it may signal, so
        // neither may reach it.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    static void writePem(const ServerIdentity& identity, const std::filesystem::path& base) {
        std::ofstream(base / "key.pem") << identity.privateKeyPEM;
        // `d2i_X509` advances the pointer it is given, hence a separate one.
        const unsigned char* p = identity.certificateDER.data();
        X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(identity.certificateDER.size()));
        FILE* out = std::fopen((base / "cert.pem").c_str(), "w");
        PEM_write_X509(out, certificate);
        std::fclose(out);
        X509_free(certificate);
    }

    static uint16_t freePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, which makes `bind` pick a free one; `getsockname` then reads it
        // back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        ::close(fd);
        return ntohs(a.sin_port);
    }

    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string name_;
};

} // namespace pelorin::bench
