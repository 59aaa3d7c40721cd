/*
 * Creates pairing invites, writes them as links and reads them back. `url` wraps JSON in base64url
 * and puts it in a query item; `parse` undoes this in reverse, with `invitePayload` picking the
 * item out of the link before the base64url and JSON decoding. The JSON decoder accepts an invite
 * without a pin, so the rules on pin and hosts are kept by `parse` alone, after decoding.
 */
#include "PelorinCore/Pairing/PairingInvite.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Base64.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Pairing/PairingError.h"
#include "PelorinCore/Pairing/TransportPolicy.h"
#include "PelorinCore/Records/API.h"

#include <cmath>

namespace pelorin {

namespace {

constexpr std::string_view kLinkScheme = "pelorinphotos";
constexpr std::string_view kLinkHost = "pair";

// Being noreturn, it can end a function that must return a value, as in `invitePayload`.
[[noreturn]] void malformed() { throw PairingError(PairingError::Kind::malformed); }

// Query items are percent-decoded as URL components decode them; a bad
// escape makes the whole link unreadable.
std::string percentDecoded(std::string_view text) {
    auto decoded = API::Path::unescape(text);
    if (!decoded) malformed();
    return std::move(*decoded);
}

// The value of the first query item named "d"; an item without "=" has no
// value, which is a defect.
std::string invitePayload(std::string_view link) {
    const size_t colon = link.find(':');
    if (colon == std::string_view::npos || link.substr(0, colon) != kLinkScheme) malformed();
    std::string_view rest = link.substr(colon + 1);
    if (rest.substr(0, 2) != "//") malformed();
    rest.remove_prefix(2);
    const size_t authorityEnd = rest.find_first_of("/?#");
    // The whole authority is compared, so "pair:80" does not match.
    if (rest.substr(0, authorityEnd) != kLinkHost) malformed();
    // The link ends right after the host. This must be ruled out before remove_prefix, which may
    // not go past the end of the view.
    if (authorityEnd == std::string_view::npos) malformed();
    rest.remove_prefix(authorityEnd);
    const size_t question = rest.find('?');
    // A "#" ahead of the first "?" starts the fragment, so that "?" opens no query. A path before
    // the query is ignored: "//pair/x?d=abc" is read like "//pair?d=abc".
    if (question == std::string_view::npos || rest.substr(0, question).find('#') != std::string_view::npos)
        malformed();
    std::string_view query = rest.substr(question + 1);
    query = query.substr(0, query.find('#'));
    while (true) {
        const size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        const size_t eq = item.find('=');
        // Without "=" the whole item counts as the name, so a bare "d" matches here and is then
        // refused. Names are decoded before the comparison, so "%64=abc" matches too.
        if (percentDecoded(item.substr(0, eq)) == "d") {
            if (eq == std::string_view::npos) malformed();
            return percentDecoded(item.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    malformed();
}

} // namespace

PairingInvite PairingInvite::make(std::string serverID, std::string serverName, std::vector<std::string> hosts,
                                  const CertificatePin& tls, double ttl, Date now) {
    PairingInvite invite;
    invite.serverID = std::move(serverID);
    invite.serverName = std::move(serverName);
    invite.hosts = std::move(hosts);
    invite.secret = base64::encodeURL(crypto::randomBytes(32));
    // Rounding down can end the invite up to a second early: 1000.7 with a ttl of 300 gives 1300.
    invite.expiresAt = Date(std::floor(now.secondsSince1970 + ttl));
    invite.tls = tls;
    return invite;
}

std::string PairingInvite::url() const {
    // The scheme, host and item name written here must agree with what `invitePayload` looks for.
    // Base64url text needs no percent-escapes in a query.
    return "pelorinphotos://pair?d=" + base64::encodeURL(crypto::bytesOf(JSONEncoder::pelorin().encode(*this)));
}

PairingInvite PairingInvite::parse(std::string_view link) {
    const auto json = base64::decodeURL(invitePayload(link));
    if (!json) malformed();
    PairingInvite invite;
    try {
        invite = JSONDecoder::pelorin().decode<PairingInvite>(
            std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
    } catch (const Error&) {
        malformed();
    }
    // Tested before the hosts, so an invite lacking both pin and hosts is reported as
    // `insecureInvite`.
    if (!invite.tls) throw PairingError(PairingError::Kind::insecureInvite);
    if (invite.hosts.empty()) malformed();
    // One unusable host refuses the whole invite; it is not dropped from the list.
    for (const auto& host : invite.hosts)
        if (!TransportPolicy::isUsableHost(host)) malformed();
    return invite;
}

void JsonCoding<PairingInvite>::encode(Json& out, const PairingInvite& value) {
    JsonObjectWriter w(out);
    w.required("serverID", value.serverID);
    w.required("serverName", value.serverName);
    w.required("hosts", value.hosts);
    w.required("secret", value.secret);
    w.required("expiresAt", value.expiresAt);
    w.optional("tls", value.tls);
}

PairingInvite JsonCoding<PairingInvite>::decode(const JsonReader& in) {
    in.requireObject();
    PairingInvite v;
    v.serverID = in.required<std::string>("serverID");
    v.serverName = in.required<std::string>("serverName");
    v.hosts = in.required<std::vector<std::string>>("hosts");
    v.secret = in.required<std::string>("secret");
    v.expiresAt = in.required<Date>("expiresAt");
    // A missing pin is let through here so that `parse` can tell it apart from malformed JSON.
    v.tls = in.optional<CertificatePin>("tls");
    return v;
}

} // namespace pelorin
