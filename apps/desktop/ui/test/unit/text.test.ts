import { expect, test } from "vitest";
import { table } from "../../src/text";

const KEYS = `name units quote cancel close save tagline updateAvailable updateNow updating starting online offline hostError welcomeTitle welcomeText zadudWhatTitle zadudWhatText chooseFolder whoIsConnected totalSent peerLine reading invite stopZadud stopZadudTitle stopZadudText rightsBrowseDownload rightsBrowse noExpiry expired expires revoke revokeTitle revokeText noInvites whoFor namePlaceholder browse browseHint download downloadHint readOnly expiry expiryNone expiry24h expiry7d expiry30d createLink linkReady inviteLink copied copyLink sendWhatsApp shownOnce instanceLabel instanceSaved settings tabPersonal tabFamily recentTitle recentLine language languageSystem autostart noSleep family familyIntro familyText familyCount familyCode familyCreateTitle familyCreateAnother familyTabGroups familyGroupName familyGroupNamePlaceholder familyMyName familyMyNamePlaceholder familyCreate familyJoinTitle familyJoinHint familyInviteCode familyJoin familyJoined familyThisComputer familyOnline familyOffline familySeen familyOrganizer familyBrowse familyRemove familyRemoveTitle familyRemoveText familyLeave familyLeaveTitle familyLeaveText familyDelete familyDeleteTitle familyDeleteText familyTabMembers familyTabFolders familyTheirs familyTheirsHint familyNobodyElse familyMine familyMineTo familyMineEmpty familyMineHint familyStopTitle familyStopText familySharesOf familyRefresh familyNotOnline familyListFrom familyNoList familyPath familyAllShares familySearch familyDownloadFolder familyDownloadAll familyIncomplete familyNothingFound familyEmpty familyDownload familyDownloadLater familyInvites familyInvitePending familyInviteSent familyInviteExpired familyResend familyInviteUntil familyCancelInvite familyInvite familyInviteHint familyInviteName familyInviteEmail familyInviteMailed familyInviteCreate familyInviteReady familyInviteCodes familyInviteOnce familyDownloads familyNoDownloads familyDownloadsHint familyWaiting familyDone familyChanged familyFailed familyOpen familyClear familyLabel tabMessages chatNoGroupTitle chatNoGroup chatGoFamily chatPick chatEmpty chatToEveryone chatPrivateTitle chatPrivate chatReadByAll chatWriteAll chatWriteOne chatSend chatEmoji chatEmojiSearch chatEmojiNone chatLoading chatBack chatYou chatFrom chatYesterday chatToday chatWaiting chatDelivered`.split(" ");

test("the table has the 175 keys in English, French and Spanish, in that order", () => {
  expect(KEYS).toHaveLength(175);
  expect(Object.keys(table)).toEqual(["en", "fr", "es"]);
  for (const texts of Object.values(table)) expect(Object.keys(texts).sort()).toEqual([...KEYS].sort());
});

test("every value is filled and takes the same arguments in each language", () => {
  for (const key of KEYS) {
    const ref = table.en[key as keyof typeof table.en];
    for (const [lang, texts] of Object.entries(table)) {
      const v = texts[key as keyof typeof texts] as unknown;
      const label = `${lang}.${key}`;
      expect(typeof v, label).toBe(typeof ref);
      if (typeof v === "function") {
        expect(v.length, label).toBe((ref as (...a: unknown[]) => string).length);
        const out = (v as (...a: unknown[]) => string)(2, "X", "Y", "Z");
        expect(out.trim(), label).not.toBe("");
        expect(out, label).not.toMatch(/undefined|\$\{/);
      } else if (typeof v === "string") {
        expect(v.trim(), label).not.toBe("");
        expect(v, label).not.toMatch(/\$\{/);
      }
    }
  }
});

test("French and Spanish are not English left in place", () => {
  const same = (lang: "fr" | "es") =>
    KEYS.filter((k) => typeof table.en[k as keyof typeof table.en] === "string" && table[lang][k as keyof typeof table.en] === table.en[k as keyof typeof table.en]);
  // Names that are the same in every language.
  const allowed = ["tabMessages", "familyDone"];
  expect(same("fr").filter((k) => !allowed.includes(k))).toEqual([]);
  expect(same("es").filter((k) => !allowed.includes(k))).toEqual([]);
});
