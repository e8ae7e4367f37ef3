/*
 * Writes and reads the asset manifest as text. serialize emits a magic-and-version line, one "key
 * value" line per field, one line per resource and a closing "end", and parse rebuilds an
 * AssetManifest only from exactly that shape. Names, identifier and digests travel as lower-case
 * hex, so no value holds the spaces that parse splits on.
 */
#include "manifest.h"

#include <QList>

namespace jiyu::library {


namespace {

constexpr char magic[] = "jiyu-asset-manifest";

// Lower-case hex of even length, so fromHex never meets a half byte. An empty text also passes,
// which is why parse checks resource names for emptiness itself.
bool isHex(const QByteArray &text)
{
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return text.size() % 2 == 0;
}

} // namespace

QByteArray AssetManifest::serialize() const
{
    QByteArray out;
    // parse compares this first line whole, e.g. "jiyu-asset-manifest 1", so a file of another
    // formatVersion is refused.
    out += QByteArray(magic) + ' ' + QByteArray::number(formatVersion) + '\n';
    out += "uuid " + QByteArray::fromStdString(asset.uuid) + '\n';
    out += "catalogue " + QByteArray::fromStdString(catalogueId) + '\n';
    out += "content-identifier " + asset.contentIdentifier.toUtf8().toHex() + '\n';
    out += "created-at-ms " + QByteArray::number(asset.createdAtMs) + '\n';
    for (const StagedResource &resource : asset.resources) {
        out += "resource " + QByteArray::number(static_cast<int>(resource.type)) + ' '
            + QByteArray::fromStdString(resource.storedName).toHex() + ' ' + QByteArray::number(resource.size) + ' '
            + resource.sha256.toHex();
        // The original name, where the disk refused it and the file has
        // another (earlier versions read five fields and check such a
        // folder in full instead).
        if (!resource.originalName.empty() && resource.originalName != resource.storedName)
            out += ' ' + QByteArray::fromStdString(resource.originalName).toHex();
        out += '\n';
    }
    out += "end\n";
    return out;
}

std::optional<AssetManifest> AssetManifest::parse(const QByteArray &bytes)
{
    // The size cap and the "\nend\n" tail refuse an oversized or cut-short file before any
    // splitting.
    if (bytes.size() > qsizetype(maxBytes) || !bytes.endsWith("\nend\n"))
        return std::nullopt;
    // Dropping the final newline keeps split from yielding a trailing empty element. For example,
    // "M\nuuid u\nend\n" gives ["M", "uuid u", "end"].
    const QList<QByteArray> lines = bytes.left(bytes.size() - 1).split('\n');
    if (lines.isEmpty() || lines.first() != QByteArray(magic) + ' ' + QByteArray::number(formatVersion))
        return std::nullopt;
    AssetManifest manifest;
    bool sawUuid = false;
    bool sawIdentifier = false;
    // Every line between the first and the closing "end". A blank line, an unknown key or a wrong
    // field count refuses the whole file, and a repeated key overwrites the earlier value.
    for (qsizetype i = 1; i + 1 < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].split(' ');
        const QByteArray &key = fields.first();
        bool ok = true;
        if (key == "uuid" && fields.size() == 2) {
            manifest.asset.uuid = fields[1].toStdString();
            sawUuid = true;
        } else if (key == "catalogue" && fields.size() == 2) {
            manifest.catalogueId = fields[1].toStdString();
        } else if (key == "content-identifier" && fields.size() == 2 && isHex(fields[1])) {
            manifest.asset.contentIdentifier = QString::fromUtf8(QByteArray::fromHex(fields[1]));
            sawIdentifier = true;
        } else if (key == "created-at-ms" && fields.size() == 2) {
            manifest.asset.createdAtMs = fields[1].toLongLong(&ok);
        } else if (key == "resource" && (fields.size() == 5 || fields.size() == 6) && isHex(fields[2])
                   && isHex(fields[4]) && fields[4].size() == 64 && !fields[2].isEmpty()
                   && (fields.size() == 5 || (isHex(fields[5]) && !fields[5].isEmpty()))) {
            StagedResource resource;
            // Only the two known types are taken; any other number refuses the file at once.
            const int type = fields[1].toInt(&ok);
            if (!ok || (type != int(AssetResourceType::photo) && type != int(AssetResourceType::pairedVideo)))
                return std::nullopt;
            resource.type = static_cast<AssetResourceType>(type);
            resource.storedName = QByteArray::fromHex(fields[2]).toStdString();
            // A non-number or a negative size clears ok, which refuses the file after this branch.
            resource.size = fields[3].toLongLong(&ok);
            if (resource.size < 0)
                ok = false;
            resource.sha256 = QByteArray::fromHex(fields[4]);
            if (fields.size() == 6)
                resource.originalName = QByteArray::fromHex(fields[5]).toStdString();
            manifest.asset.resources.push_back(std::move(resource));
        } else {
            return std::nullopt;
        }
        if (!ok)
            return std::nullopt;
    }
    const auto &resources = manifest.asset.resources;
    // Exactly one photo and one paired video under different names. catalogue and created-at-ms
    // may be absent and keep their defaults.
    if (lines.last() != "end" || !sawUuid || !sawIdentifier || resources.size() != 2
        || resources[0].type == resources[1].type || resources[0].storedName == resources[1].storedName)
        return std::nullopt;
    return manifest;
}

} // namespace jiyu::library
