#pragma once
// What a user finds on a backup drive, read straight from its files: the
// item records the backup wrote there and whether a file of the library is
// there byte for byte. And the kind of XMP sidecar a photo tool writes
// beside a photo, for the libraries these tests back up.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace pelorin::test {

inline std::string fileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// An XMP sidecar as a photo tool writes it: a capture date, a title, a
/// caption, keywords, people and a raw developer's settings.
inline std::string toolSidecar(const std::string& date, const std::string& title,
                               const std::vector<std::string>& keywords, const std::vector<std::string>& people) {
    const auto bag = [](const std::vector<std::string>& items) {
        std::string text = "<rdf:Bag>";
        for (const std::string& item : items) text += "<rdf:li>" + item + "</rdf:li>";
        return text + "</rdf:Bag>";
    };
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
           " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
           "  <rdf:Description rdf:about=\"\"\n"
           "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
           "    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"\n"
           "    xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\"\n"
           "    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n"
           "   exif:DateTimeOriginal=\"" + date + "\"\n"
           "   crs:Exposure2012=\"+0.35\" crs:Contrast2012=\"+12\">\n"
           "   <dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">" + title + "</rdf:li></rdf:Alt></dc:title>\n"
           "   <dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">" + title +
           ", as seen</rdf:li></rdf:Alt></dc:description>\n"
           "   <dc:subject>" + bag(keywords) + "</dc:subject>\n"
           "   <Iptc4xmpExt:PersonInImage>" + bag(people) + "</Iptc4xmpExt:PersonInImage>\n"
           "  </rdf:Description>\n"
           " </rdf:RDF>\n"
           "</x:xmpmeta>\n"
           "<?xpacket end=\"w\"?>";
}

/// Every item record the backup wrote on `drive` (its JSON sidecars),
/// wherever the drive keeps them.
inline std::vector<nlohmann::json> driveRecords(const std::filesystem::path& drive) {
    std::vector<nlohmann::json> records;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(drive)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
        const nlohmann::json parsed = nlohmann::json::parse(fileBytes(entry.path()), nullptr, false);
        if (parsed.is_object() && parsed.contains("id") && parsed.contains("resources")) records.push_back(parsed);
    }
    return records;
}

/// The newest record on `drive` of the item whose first resource has this
/// original file name.
inline std::optional<nlohmann::json> driveRecord(const std::filesystem::path& drive, const std::string& original) {
    std::optional<nlohmann::json> found;
    for (nlohmann::json& record : driveRecords(drive)) {
        const nlohmann::json& resources = record["resources"];
        if (resources.empty() || resources[0].value("originalFilename", "") != original) continue;
        if (!found || record.value("modificationDate", 0.0) >= found->value("modificationDate", 0.0))
            found = std::move(record);
    }
    return found;
}

/// The texts of a JSON array in sorted order: keywords and people are sets,
/// whatever order the photo database reads them in.
inline std::vector<std::string> sortedTexts(const nlohmann::json& texts) {
    std::vector<std::string> out;
    if (texts.is_array())
        for (const nlohmann::json& text : texts)
            if (text.is_string()) out.push_back(text.get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
}

/// Whether some file on `drive` holds exactly `bytes`.
inline bool driveHolds(const std::filesystem::path& drive, const std::string& bytes) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(drive)) {
        if (entry.is_regular_file() && entry.file_size() == bytes.size() && fileBytes(entry.path()) == bytes)
            return true;
    }
    return false;
}

} // namespace pelorin::test
