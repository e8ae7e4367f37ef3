/*
 * Maps each status message to one fixed Chinese text, kept as UTF-8 literals, and turns it into
 * the QString the status label shows.
 */
#include "statusmessages.h"

namespace jiyu::domain {

namespace {

// UTF-8 source; the punctuation is full-width on purpose and the spaces
// around Latin words are ASCII.
const char *utf8Text(StatusMessage id)
{
    // No default case, so a compiler warning for unhandled enumerators can flag a new message that
    // has no text yet.
    switch (id) {
    case StatusMessage::introHint: return "先解压工作台导出的 Live 文件包，再选择包含 JPG 和 MOV 的文件夹。";
    case StatusMessage::folderUnreadable: return "无法读取该文件夹，请重新选择。";
    case StatusMessage::pairNotUnique: return "请选择只包含一组同名 JPG 和 MOV 的文件夹。";
    case StatusMessage::verifying: return "正在验证实况文件…";
    case StatusMessage::verifyFailed: return "文件未通过苹果实况验证，请从工作台重新导出。";
    case StatusMessage::verified: return "验证通过。可按住预览播放；点击「存入照片」后才会写入相册。";
    case StatusMessage::requestingAccess: return "正在请求添加到照片的权限…";
    case StatusMessage::accessDenied: return "没有获得添加照片权限。可在系统设置中允许本助手添加照片后重试。";
    case StatusMessage::saved: return "已作为一张实况照片存入苹果「照片」。在 iPhone 上需等待 iCloud 照片同步完成。";
    case StatusMessage::saveFailed: return "保存失败。请确认磁盘空间和照片权限，再重试。";
    }
    // Reached only for a value no case names, such as a cast integer; the label then shows
    // nothing.
    return "";
}

} // namespace

QString statusText(StatusMessage id)
{
    // Decodes the bytes as UTF-8, matching how the literals are stored.
    return QString::fromUtf8(utf8Text(id));
}

} // namespace jiyu::domain
