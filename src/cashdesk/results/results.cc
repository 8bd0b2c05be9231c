#include "cashdesk/results/results.h"

#include <cstdio>
#include <cstring>

#include "units/eftp/header.h"

// National texts as code page 1251 bytes, each under its text in Cyrillic.
const tEFTMesg MesgRm[kMesgRmRows] = {
    // Некорректная формат запроса со стороны кассы
    {"I1", 1251,
     "\xCD\xE5\xEA\xEE\xF0\xF0\xE5\xEA\xF2\xED\xE0\xFF \xF4\xEE\xF0\xEC\xE0\xF2 "
     "\xE7\xE0\xEF\xF0\xEE\xF1\xE0 \xF1\xEE \xF1\xF2\xEE\xF0\xEE\xED\xFB \xEA\xE0\xF1\xF1\xFB",
     nullptr},
    // Некорректный формат ответа от карты
    {"I2", 1251,
     "\xCD\xE5\xEA\xEE\xF0\xF0\xE5\xEA\xF2\xED\xFB\xE9 \xF4\xEE\xF0\xEC\xE0\xF2 "
     "\xEE\xF2\xE2\xE5\xF2\xE0 \xEE\xF2 \xEA\xE0\xF0\xF2\xFB",
     nullptr},
    // Нарушение таймаута между запросами со стороны кассы
    {"I3", 1251,
     "\xCD\xE0\xF0\xF3\xF8\xE5\xED\xE8\xE5 \xF2\xE0\xE9\xEC\xE0\xF3\xF2\xE0 \xEC\xE5\xE6\xE4\xF3 "
     "\xE7\xE0\xEF\xF0\xEE\xF1\xE0\xEC\xE8 \xF1\xEE \xF1\xF2\xEE\xF0\xEE\xED\xFB "
     "\xEA\xE0\xF1\xF1\xFB",
     nullptr},
    // Некорректная последовательность запросов со стороны кассы
    {"I4", 1251,
     "\xCD\xE5\xEA\xEE\xF0\xF0\xE5\xEA\xF2\xED\xE0\xFF "
     "\xEF\xEE\xF1\xEB\xE5\xE4\xEE\xE2\xE0\xF2\xE5\xEB\xFC\xED\xEE\xF1\xF2\xFC "
     "\xE7\xE0\xEF\xF0\xEE\xF1\xEE\xE2 \xF1\xEE \xF1\xF2\xEE\xF0\xEE\xED\xFB \xEA\xE0\xF1\xF1\xFB",
     nullptr},
    // Запрос от кассы не передан на терминал
    {"I5", 1251,
     "\xC7\xE0\xEF\xF0\xEE\xF1 \xEE\xF2 \xEA\xE0\xF1\xF1\xFB \xED\xE5 \xEF\xE5\xF0\xE5\xE4\xE0\xED "
     "\xED\xE0 \xF2\xE5\xF0\xEC\xE8\xED\xE0\xEB",
     nullptr},
    // Не получен ответ от терминала
    {"I6", 1251,
     "\xCD\xE5 \xEF\xEE\xEB\xF3\xF7\xE5\xED \xEE\xF2\xE2\xE5\xF2 \xEE\xF2 "
     "\xF2\xE5\xF0\xEC\xE8\xED\xE0\xEB\xE0",
     nullptr},
    // Некорректная последовательность ответов со стороны терминала
    {"I7", 1251,
     "\xCD\xE5\xEA\xEE\xF0\xF0\xE5\xEA\xF2\xED\xE0\xFF "
     "\xEF\xEE\xF1\xEB\xE5\xE4\xEE\xE2\xE0\xF2\xE5\xEB\xFC\xED\xEE\xF1\xF2\xFC "
     "\xEE\xF2\xE2\xE5\xF2\xEE\xE2 \xF1\xEE \xF1\xF2\xEE\xF0\xEE\xED\xFB "
     "\xF2\xE5\xF0\xEC\xE8\xED\xE0\xEB\xE0",
     "Incorrect sequence of answers"},
    // Запрос от кассы не был передан в течении выделенного интервала времени
    {"I8", 1251,
     "\xC7\xE0\xEF\xF0\xEE\xF1 \xEE\xF2 \xEA\xE0\xF1\xF1\xFB \xED\xE5 \xE1\xFB\xEB "
     "\xEF\xE5\xF0\xE5\xE4\xE0\xED \xE2 \xF2\xE5\xF7\xE5\xED\xE8\xE8 "
     "\xE2\xFB\xE4\xE5\xEB\xE5\xED\xED\xEE\xE3\xEE \xE8\xED\xF2\xE5\xF0\xE2\xE0\xEB\xE0 "
     "\xE2\xF0\xE5\xEC\xE5\xED\xE8",
     nullptr},
    // Ошибка получения ответа от хоста
    {"M3", 1251,
     "\xCE\xF8\xE8\xE1\xEA\xE0 \xEF\xEE\xEB\xF3\xF7\xE5\xED\xE8\xFF \xEE\xF2\xE2\xE5\xF2\xE0 "
     "\xEE\xF2 \xF5\xEE\xF1\xF2\xE0",
     nullptr},
    // Получены не все ожидаемые для запроса ответы
    {"M2", 1251,
     "\xCF\xEE\xEB\xF3\xF7\xE5\xED\xFB \xED\xE5 \xE2\xF1\xE5 \xEE\xE6\xE8\xE4\xE0\xE5\xEC\xFB\xE5 "
     "\xE4\xEB\xFF \xE7\xE0\xEF\xF0\xEE\xF1\xE0 \xEE\xF2\xE2\xE5\xF2\xFB",
     nullptr},
    // Нет связи с терминалом
    {"M1", 1251, "\xCD\xE5\xF2 \xF1\xE2\xFF\xE7\xE8 \xF1 \xF2\xE5\xF0\xEC\xE8\xED\xE0\xEB\xEE\xEC",
     nullptr},
    // Ошибка соединения с хостом
    {"09", 1251,
     "\xCE\xF8\xE8\xE1\xEA\xE0 \xF1\xEE\xE5\xE4\xE8\xED\xE5\xED\xE8\xFF \xF1 "
     "\xF5\xEE\xF1\xF2\xEE\xEC",
     nullptr},
    // Ошибка транспортного уровня
    {"M4", 1251,
     "\xCE\xF8\xE8\xE1\xEA\xE0 \xF2\xF0\xE0\xED\xF1\xEF\xEE\xF0\xF2\xED\xEE\xE3\xEE "
     "\xF3\xF0\xEE\xE2\xED\xFF",
     "NETWORK ERROR"},
    // Ошибка безопасности транспортного уровня
    {"M5", 1251,
     "\xCE\xF8\xE8\xE1\xEA\xE0 \xE1\xE5\xE7\xEE\xEF\xE0\xF1\xED\xEE\xF1\xF2\xE8 "
     "\xF2\xF0\xE0\xED\xF1\xEF\xEE\xF0\xF2\xED\xEE\xE3\xEE \xF3\xF0\xEE\xE2\xED\xFF",
     "SSL ERROR"},
};

const tEFTMesg MesgRet[kMesgRetRows] = {
    // XLПотеряна связь с VeltaM
    {"65535", 1251, "XL\xCF\xEE\xF2\xE5\xF0\xFF\xED\xE0 \xF1\xE2\xFF\xE7\xFC \xF1 VeltaM",
     "XLnot recv resp"},
    // X1pvSelf == 0
    {"01", 1251, "X1pvSelf == 0", "X1pvSelf == 0"},
    // X2Неверный статус
    {"02", 1251, "X2\xCD\xE5\xE2\xE5\xF0\xED\xFB\xE9 \xF1\xF2\xE0\xF2\xF3\xF1", "X2badly status"},
    // X3Отсутствующая команда
    {"03", 1251,
     "X3\xCE\xF2\xF1\xF3\xF2\xF1\xF2\xE2\xF3\xFE\xF9\xE0\xFF \xEA\xEE\xEC\xE0\xED\xE4\xE0",
     "X3unsupport command"},
    // X4Неверный набор параметров
    {"04", 1251,
     "X4\xCD\xE5\xE2\xE5\xF0\xED\xFB\xE9 \xED\xE0\xE1\xEE\xF0 "
     "\xEF\xE0\xF0\xE0\xEC\xE5\xF2\xF0\xEE\xE2",
     "X4wrong param combination for current status"},
    // X5Неверное значение tid
    {"05", 1251, "X5\xCD\xE5\xE2\xE5\xF0\xED\xEE\xE5 \xE7\xED\xE0\xF7\xE5\xED\xE8\xE5 tid",
     "X5working with another tid"},
    // X6Невозможно создать pipe
    {"06", 1251, "X6\xCD\xE5\xE2\xEE\xE7\xEC\xEE\xE6\xED\xEE \xF1\xEE\xE7\xE4\xE0\xF2\xFC pipe",
     "X6can`t create upipe"},
    // X7Уже используется
    {"07", 1251, "X7\xD3\xE6\xE5 \xE8\xF1\xEF\xEE\xEB\xFC\xE7\xF3\xE5\xF2\xF1\xFF",
     "X7already in use"},
    // X8Невозможно запустить VeltaM
    {"08", 1251,
     "X8\xCD\xE5\xE2\xEE\xE7\xEC\xEE\xE6\xED\xEE \xE7\xE0\xEF\xF3\xF1\xF2\xE8\xF2\xFC VeltaM",
     "X8can`t start vm"},
    // XAЗавершено с ошибкой
    {"10", 1251, "XA\xC7\xE0\xE2\xE5\xF0\xF8\xE5\xED\xEE \xF1 \xEE\xF8\xE8\xE1\xEA\xEE\xE9",
     "XAbad final"},
    // XBНеверное значение pvSelf
    {"11", 1251, "XB\xCD\xE5\xE2\xE5\xF0\xED\xEE\xE5 \xE7\xED\xE0\xF7\xE5\xED\xE8\xE5 pvSelf",
     "XBwrong pointer"},
    // XPОжидают ответы предыдущей операции
    {"12", 1251,
     "XP\xCE\xE6\xE8\xE4\xE0\xFE\xF2 \xEE\xF2\xE2\xE5\xF2\xFB "
     "\xEF\xF0\xE5\xE4\xFB\xE4\xF3\xF9\xE5\xE9 \xEE\xEF\xE5\xF0\xE0\xF6\xE8\xE8",
     "XPprevious operation's answers wait"},
    // XTТерминал занят другой операцией
    {"13", 1251,
     "XT\xD2\xE5\xF0\xEC\xE8\xED\xE0\xEB \xE7\xE0\xED\xFF\xF2 "
     "\xE4\xF0\xF3\xE3\xEE\xE9 \xEE\xEF\xE5\xF0\xE0\xF6\xE8\xE5\xE9",
     "XTterminal busy with another operation"},
};

namespace {

const tEFTMesg* FindRow(const tEFTMesg* poTab, size_t nRows, const char* pcCod, size_t lCod,
                        long lCP, bool fMatchCP) {
  for (size_t i = 0; i < nRows; ++i) {
    const tEFTMesg& row = poTab[i];
    if (std::strlen(row.pccCod) != lCod || std::memcmp(row.pccCod, pcCod, lCod) != 0) continue;
    if (fMatchCP && row.lCP != lCP) continue;
    return &row;
  }
  return nullptr;
}

}  // namespace

int eftp_msgmod(char* pchOutBuffer, tEFTErr oErr, long lCP) {
  if (pchOutBuffer == nullptr) return 0;
  if (oErr != eEFTEnone && oErr != eEFTEfinok && oErr != eEFTEfiner) return 0;
  const tByte* pbMsg = reinterpret_cast<const tByte*>(pchOutBuffer);
  if (EFTPWorkIdOf(pbMsg[0], pbMsg[1]) != eEFTPwidRubad) return 0;

  char fFound = 0;
  const tLen lData = EFTPParsDLen(pbMsg + 12, 2, &fFound);
  if (!fFound || lData < 2 || lData > kEFTAnswerBufLen - kEFTPHeaderLen) return 0;

  const char* pcData = pchOutBuffer + kEFTPHeaderLen;
  const tEFTMesg* poRow = FindRow(MesgRm, kMesgRmRows, pcData, 2, lCP, true);
  if (poRow == nullptr) return 0;

  const tString oText(pcData + 2, lData - 2);
  // Already rewritten (the buffer still holds an earlier answer): a second rewrite would find no
  // English words and replace the whole text, losing what came around them.
  if (oText.find(poRow->pccMsg) != tString::npos) return 0;
  tString oNew(pcData, 2);
  size_t lPos = tString::npos;
  if (poRow->pccRep != nullptr && !oText.empty()) lPos = oText.find(poRow->pccRep);
  if (lPos != tString::npos) {
    oNew.append(oText, 0, lPos);
    oNew.append(poRow->pccMsg);
    oNew.append(oText, lPos + std::strlen(poRow->pccRep), tString::npos);
  } else {
    oNew.append(poRow->pccMsg);
  }

  const tString oId(pchOutBuffer + 2, kEFTPTidLen);
  tString oMsg;
  // A text near the size limit may not fit once rewritten: the English answer then stays.
  if (EFTPMakeHeader(oMsg, eEFTPwidRubad, &oId, &oNew) == 0) return 0;
  if (oMsg.size() > kEFTAnswerBufLen) return 0;

  std::memset(pchOutBuffer, 0, kEFTPHeaderLen + lData);
  std::memcpy(pchOutBuffer, oMsg.data(), oMsg.size());
  // A longer text runs over the old message's end: the NUL must follow the new one.
  if (oMsg.size() < kEFTAnswerBufLen) pchOutBuffer[oMsg.size()] = '\0';
  return 1;
}

int changeRet(const tEFTRetView* poSelf, char* pchOutBuffer, int ret) {
  const unsigned uRes = static_cast<unsigned>(ret) & 0xFFFF;
  const bool fNoSession = uRes == eEFTEempty || uRes == eEFTEwpoint || poSelf == nullptr;
  if (!fNoSession && poSelf->fOldRet) return static_cast<int>(uRes);

  if (pchOutBuffer != nullptr && uRes != eEFTEnone && uRes != eEFTEfinok) {
    char mcCod[8];
    const int lCod = std::snprintf(mcCod, sizeof mcCod, "%02u", uRes);
    const tEFTMesg* poRow =
        FindRow(MesgRet, kMesgRetRows, mcCod, static_cast<size_t>(lCod), 0, false);
    tString oData;
    if (poRow == nullptr) {
      oData = "XXSome return code: ";
      oData.append(mcCod, static_cast<size_t>(lCod));
    } else if (!fNoSession && poRow->lCP == poSelf->lCP) {
      oData = poRow->pccMsg;
    } else {
      oData = poRow->pccRep;
    }
    const tString* poId = fNoSession ? nullptr : poSelf->poId;
    tString oMsg;
    // An id that does not fit the header must not cost the cash desk its message.
    if (EFTPMakeHeader(oMsg, eEFTPwidRubad, poId, &oData) == 0)
      EFTPMakeHeader(oMsg, eEFTPwidRubad, nullptr, &oData);
    std::memcpy(pchOutBuffer, oMsg.data(), oMsg.size());
    // Ended as every answer is, so that no tail of an earlier, longer answer reads as its own.
    pchOutBuffer[oMsg.size()] = '\0';
  }
  return uRes == eEFTEnone ? 0 : eEFTEfinok;
}
