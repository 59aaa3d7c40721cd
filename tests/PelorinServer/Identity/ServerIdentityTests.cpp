#include "PelorinServer/Identity/ServerIdentity.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Base64.h"
#include "Platform/Files/FileSystemError.h"
#include "FaultInjectingFileSystem.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sys/stat.h>

namespace pelorin {
namespace {

using namespace test;

constexpr double kNow = 1700000000.4;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Free> parsed(const ServerIdentity& identity) {
    const unsigned char* p = identity.certificateDER.data();
    return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(identity.certificateDER.size())));
}

ServerIdentity loadIn(const std::filesystem::path& folder) {
    return ServerIdentity::loadOrCreate(systemFiles(), systemIdentifiers(), folder, "Pelorin Photos on desk",
                                        Date(kNow));
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(ServerIdentity, GeneratesTheCertificateProfile) {
    const std::string longName(70, 'n');
    const ServerIdentity identity = ServerIdentity::generate(longName, Date(kNow));
    EXPECT_NO_THROW(identity.validated());
    EXPECT_NE(identity.privateKeyPEM.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    const auto certificate = parsed(identity);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(X509_get_version(certificate.get()), X509_VERSION_3);

    char cn[128] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, cn, sizeof cn);
    EXPECT_EQ(std::string(cn), std::string(64, 'n'));
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate.get()), X509_get_issuer_name(certificate.get())), 0);
    const X509_NAME_ENTRY* org = X509_NAME_get_entry(
        X509_get_subject_name(certificate.get()),
        X509_NAME_get_index_by_NID(X509_get_subject_name(certificate.get()), NID_organizationName, -1));
    EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(org)), V_ASN1_UTF8STRING);

    int days = 0, seconds = 0;
    ASN1_TIME* expected = ASN1_TIME_set(nullptr, static_cast<time_t>(1700000000 - 86400));
    ASSERT_TRUE(ASN1_TIME_diff(&days, &seconds, expected, X509_get0_notBefore(certificate.get())));
    EXPECT_EQ(days, 0);
    EXPECT_EQ(seconds, 0);
    ASSERT_TRUE(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate.get()),
                               X509_get0_notAfter(certificate.get())));
    EXPECT_EQ(days, 10951);
    ASN1_TIME_free(expected);

    EXPECT_EQ(X509_get_ext_count(certificate.get()), 4);
    for (int i = 0; i < X509_get_ext_count(certificate.get()); ++i)
        EXPECT_FALSE(X509_EXTENSION_get_critical(X509_get_ext(certificate.get(), i)));
    EXPECT_EQ(X509_get_key_usage(certificate.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
    EXPECT_EQ(X509_get_extended_key_usage(certificate.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
    EXPECT_EQ(X509_check_host(certificate.get(), ServerIdentity::kDNSName.data(), 0, 0, nullptr), 1);
}

TEST(ServerIdentity, KeepsTheStoredIdentityAcrossLoads) {
    TempDir temp;
    const auto folder = temp.path() / "a" / "identity";
    const ServerIdentity first = loadIn(folder);
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    const auto file = folder / ServerIdentity::kFileName;
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(Json::parse(readFile(file))["version"], 1);
    const auto inode = inodeOf(file);
    EXPECT_EQ(loadIn(folder), first);
    EXPECT_EQ(inodeOf(file), inode) << "a good file is never rewritten";
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{std::string(ServerIdentity::kFileName)});

    Json stored = Json::parse(readFile(file));
    stored["version"] = 7;
    writeText(file, stored.dump());
    EXPECT_EQ(loadIn(folder), first);
}

TEST(ServerIdentity, ReplacesOnlyADefinitelyInvalidFileAndKeepsIt) {
    const ServerIdentity other = ServerIdentity::generate("other", Date(kNow));
    const ServerIdentity mine = ServerIdentity::generate("mine", Date(kNow));
    const auto storedWith = [](const std::string& certificate, const std::string& key) {
        return Json{{"version", 1}, {"certificate", certificate}, {"privateKey", key}}.dump();
    };
    const std::string certificate = base64::encode(mine.certificateDER);
    const std::string cases[] = {
        "not json",
        "[]",
        storedWith(certificate, other.privateKeyPEM),
        storedWith(certificate.substr(0, 20) + "\n" + certificate.substr(20), mine.privateKeyPEM),
        Json{{"certificate", certificate}, {"privateKey", mine.privateKeyPEM}}.dump(),
        Json{{"version", "1"}, {"certificate", certificate}, {"privateKey", mine.privateKeyPEM}}.dump(),
    };
    for (const auto& text : cases) {
        TempDir temp;
        writeText(temp.path() / ServerIdentity::kFileName, text);
        const ServerIdentity made = loadIn(temp.path());
        EXPECT_NE(made, mine) << text;
        EXPECT_EQ(readFile(temp.path() / ServerIdentity::kBackupName), text);
        EXPECT_EQ(loadIn(temp.path()), made);
    }
    TempDir temp;
    writeText(temp.path() / ServerIdentity::kFileName, storedWith(certificate, mine.privateKeyPEM));
    EXPECT_EQ(loadIn(temp.path()), mine);
}

TEST(ServerIdentity, RefusesAFileOthersMayReadOrThatCannotBeRead) {
    TempDir temp;
    const ServerIdentity first = loadIn(temp.path());
    const auto file = temp.path() / ServerIdentity::kFileName;
    std::filesystem::permissions(file, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
    EXPECT_THROW(loadIn(temp.path()), ServerIdentityError);
    std::filesystem::permissions(file, std::filesystem::perms::group_read, std::filesystem::perm_options::remove);
    EXPECT_EQ(loadIn(temp.path()), first);

    if (geteuid() != 0) {
        std::filesystem::permissions(file, std::filesystem::perms::none);
        EXPECT_THROW(loadIn(temp.path()), FileSystemError);
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    // A file that cannot be opened or read (as root too, through a file layer
    // that fails the call) is an error, never a reason to make a new identity
    // over the good one.
    const std::string stored = readFile(file);
    for (const auto& [call, error] : {std::pair(FaultInjectingFileSystem::Call::open, EACCES),
                                      std::pair(FaultInjectingFileSystem::Call::read, EIO)}) {
        SCOPED_TRACE(FaultInjectingFileSystem::name(call));
        FaultInjectingFileSystem failing(systemFiles());
        failing.failCall(call, 1, error);
        try {
            ServerIdentity::loadOrCreate(failing, systemIdentifiers(), temp.path(), "Pelorin Photos on desk", Date(kNow));
            ADD_FAILURE() << "an unreadable identity file was taken";
        } catch (const FileSystemError& e) {
            EXPECT_EQ(e.code(), error);
        }
        EXPECT_EQ(readFile(file), stored);
        EXPECT_FALSE(std::filesystem::exists(temp.path() / ServerIdentity::kBackupName));
    }
    EXPECT_EQ(loadIn(temp.path()), first);
}

TEST(ServerIdentity, TlsContextRefusesBelowTls13) {
    const ServerIdentity identity = ServerIdentity::generate("tls", Date(kNow));
    SSL_CTX* ctx = identity.makeTlsContext();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_3_VERSION);
    SSL_CTX_free(ctx);
    ServerIdentity broken = identity;
    broken.privateKeyPEM = ServerIdentity::generate("x", Date(kNow)).privateKeyPEM;
    EXPECT_THROW(broken.makeTlsContext(), ServerIdentityError);
}

} // namespace
} // namespace pelorin
