/*
 * Keeps one master set of the tool's texts and hands out a copy with each text passed through the
 * platform's localText. runMain stores that copy in the RunState before anything is written, and
 * the report code joins its pieces with paths and numbers. The spaces at the ends of a piece
 * therefore belong to the layout: driveLost, "C:" and driveLostEnd are joined with nothing added
 * between them. Some texts carry their own line feed and others get one where they are used. The
 * designated initializers must follow the order in which Texts declares its members.
 */
#include "run/texts.hpp"

#include "platform/platform.hpp"

namespace dirtot {
namespace {

// Each text as Shift_JIS bytes, with the text itself above it. The first usage
// text holds 0x5C (written "\\") as the second byte of a double-byte
// character; nothing may take it for a backslash.
const Texts shiftJis = {
    .usage = {
        // "\n Directory Tree に沿った File.volume の小計合計を表示 v4a.0(by Z.Q)\n"
        "\n Directory Tree \202\311\211\210\202\301\202\275 File.volume \202\314\217\254\214v\215\207\214v\202\360\225\\\216\246 v4a.0(by Z.Q)\n",
        " >DIRTOT [PATH] [option]\n",
        // "  ・[PATH]はドライブ名から始めます。"
        "  \201E[PATH]\202\315\203h\203\211\203C\203u\226\274\202\251\202\347\216n\202\337\202\334\202\267\201B",
        // " 　　例【 C: | C:\windows | C:\winnt\system32 | D: ... 】"
        " \201@\201@\227\341\201y C: | C:\\windows | C:\\winnt\\system32 | D: ... \201z",
        // "  ・[option]は半角 1 桁の数字か F または f で、"
        "  \201E[option]\202\315\224\274\212p 1 \214\205\202\314\220\224\216\232\202\251 F \202\334\202\275\202\315 f \202\305\201A",
        // "　   表示するディレクトリの階層を指定し､Fの時は末端のファイル名までを表示します。"
        "\201@   \225\\\216\246\202\267\202\351\203f\203B\203\214\203N\203g\203\212\202\314\212K\221w\202\360\216w\222\350\202\265\244F\202\314\216\236\202\315\226\226\222[\202\314\203t\203@\203C\203\213\226\274\202\334\202\305\202\360\225\\\216\246\202\265\202\334\202\267\201B",
        // "  ＊　ディレクトリーの階層は３０層を限度とします。"
        "  \201\226\201@\203f\203B\203\214\203N\203g\203\212\201[\202\314\212K\221w\202\315\202R\202O\221w\202\360\214\300\223x\202\306\202\265\202\334\202\267\201B",
        // "  ＊　表示する数値(ﾊﾞｲﾄ)はファイルの容量と占有領域（クラスタ）です。"
        "  \201\226\201@\225\\\216\246\202\267\202\351\220\224\222l(\312\336\262\304)\202\315\203t\203@\203C\203\213\202\314\227e\227\312\202\306\220\350\227L\227\314\210\346\201i\203N\203\211\203X\203^\201j\202\305\202\267\201B",
        // "  ＃　画面表示と同じリストをカレント・ディレクトリへ書出ます(DIRTOT.LST)"
        "  \201\224\201@\211\346\226\312\225\\\216\246\202\306\223\257\202\266\203\212\203X\203g\202\360\203J\203\214\203\223\203g\201E\203f\203B\203\214\203N\203g\203\212\202\326\217\221\217o\202\334\202\267(DIRTOT.LST)",
    },
    .memoryError = " !!  no.memory for list.save \n",
    // "!! PATH の指定はドライブ名から"
    .pathError = "!! PATH \202\314\216w\222\350\202\315\203h\203\211\203C\203u\226\274\202\251\202\347",
    // "!! PATH が長すぎます"
    .pathTooLong = "!! PATH \202\252\222\267\202\267\202\254\202\334\202\267",
    // "!! 存在しないドライブ"
    .driveError = "!! \221\266\215\335\202\265\202\310\202\242\203h\203\211\203C\203u",
    // "!! オプションが正しくない"
    .optionError = "!! \203I\203v\203V\203\207\203\223\202\252\220\263\202\265\202\255\202\310\202\242",
    // "  該当するファイルはありませんでした"
    .noFiles = "  \212Y\223\226\202\267\202\351\203t\203@\203C\203\213\202\315\202\240\202\350\202\334\202\271\202\361\202\305\202\265\202\275",
    .overCapacity = "!! over capa now ",
    // "!! DIRTOT.LST を書き出せません"
    .listFileError = "!! DIRTOT.LST \202\360\217\221\202\253\217o\202\271\202\334\202\271\202\361",
    // "!! 標準出力に書き出せません"
    .outputError = "!! \225W\217\200\217o\227\315\202\311\217\221\202\253\217o\202\271\202\334\202\271\202\361",
    // "!! ディレクトリを開けません"
    .directoryError = "!! \203f\203B\203\214\203N\203g\203\212\202\360\212J\202\257\202\334\202\271\202\361",
    // "!! 読み取れません"
    .readError = "!! \223\307\202\335\216\346\202\352\202\334\202\271\202\361",
    // "!! ドライブ "
    .driveLost = "!! \203h\203\211\203C\203u ",
    // " が応答しません"
    .driveLostEnd = " \202\252\211\236\223\232\202\265\202\334\202\271\202\361",
    // "!! メモリーが足りません"
    .outOfMemory = "!! \203\201\203\202\203\212\201[\202\252\221\253\202\350\202\334\202\271\202\361",
    .listHeaderBase = " <DIRTOT.LST> base=",
    .listHeaderOption = " opt=",
    .noOption = "(null)",
    .heading = "         file.vol     cluster.vol   path  [file.count]\n",
    .summaryRoot = "  [",
    // "] には "
    .summaryCount = "] \202\311\202\315 ",
    // " 個のファイルがあり､その総量は "
    .summaryBytes = " \214\302\202\314\203t\203@\203C\203\213\202\252\202\240\202\350\244\202\273\202\314\221\215\227\312\202\315 ",
    // " バイトで､\n"
    .summaryBytesEnd = " \203o\203C\203g\202\305\244\n",
    // "       占有空間は "
    .summaryKilo = "       \220\350\227L\213\363\212\324\202\315 ",
    // " ｋバイトです｡\n"
    .summaryKiloEnd = " \202\213\203o\203C\203g\202\305\202\267\241\n",
    // " ファイル  "
    .progressFiles = " \203t\203@\203C\203\213  ",
    // " バイト  "
    .progressBytes = " \203o\203C\203g  ",
};

}  // namespace

// The master set is built during static initialization, so this must not be called from another
// static object's constructor. Line feeds have to come through localText as a single 0x0A byte,
// because appendCrLf searches the converted text for that byte to write CR LF.
Texts loadTexts(platform::Platform& os) {
    // Working on a copy leaves the master in Shift_JIS, so localText is always given the original
    // bytes and never a text that was already converted.
    Texts local = shiftJis;
    // The loop takes each line by reference, so the converted text replaces the one in the array;
    // its length follows the array's.
    for (auto& line : local.usage) line = os.localText(line);
    // Every string member of Texts besides usage has to be named here by hand. One left out would
    // still compile but keep its Shift_JIS bytes. The progress texts show the effect: fit measures
    // them in the console's own form, and where that is not Shift_JIS, a byte such as 0x83 starts
    // no valid character and is drawn as '?'. The list holds pointers because the elements of an
    // initializer list are const and could not be assigned to directly.
    for (std::string* text :
         {&local.memoryError, &local.pathError, &local.pathTooLong, &local.driveError,
          &local.optionError, &local.noFiles, &local.overCapacity, &local.listFileError,
          &local.outputError, &local.directoryError, &local.readError, &local.driveLost, &local.driveLostEnd, &local.outOfMemory, &local.listHeaderBase, &local.listHeaderOption, &local.noOption,
          &local.heading, &local.summaryRoot, &local.summaryCount, &local.summaryBytes,
          &local.summaryBytesEnd, &local.summaryKilo, &local.summaryKiloEnd, &local.progressFiles, &local.progressBytes})
        *text = os.localText(*text);
    return local;
}

}  // namespace dirtot
