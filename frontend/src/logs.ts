// The rules of the logs list: what each change does to it (an arriving entry, the answer of
// GetLogs, "Clear"), the filter, the counter, and how a line shows time and level.
import type { Entry } from "./contract";

export const kMaxEntries = 1000;

export type ListChange =
  | { kind: "arrival"; entry: Entry } // a "log" event
  | { kind: "answer"; entries: Entry[] } // the answer of the first GetLogs
  | { kind: "clear" };

// The list after one change. The answer replaces the list exactly, whatever it held, neither
// cut to the cap nor checked for repeats; "Clear" empties it, and nothing brings the cleared
// entries back.
export function nextList(list: readonly Entry[], change: ListChange): readonly Entry[] {
  switch (change.kind) {
    case "arrival":
      return withArrival(list, change.entry);
    case "answer":
      return change.entries;
    case "clear":
      return [];
  }
}

// The list after one arriving entry: unchanged (the same array) when an entry with the same
// seq is already listed; otherwise the entry appended and the oldest dropped beyond the cap.
export function withArrival(list: readonly Entry[], entry: Entry): readonly Entry[] {
  for (const listed of list) {
    if (listed.seq === entry.seq) return list;
  }
  const start = list.length >= kMaxEntries ? list.length - kMaxEntries + 1 : 0;
  const next = list.slice(start);
  next.push(entry);
  return next;
}

// The entries shown for a filter text: all of them for an empty filter, otherwise those whose
// message, attrs or level contains the text, case ignored, the text taken as typed.
export function shownEntries(list: readonly Entry[], filter: string): readonly Entry[] {
  if (filter === "") return list;
  const needle = filter.toLowerCase();
  return list.filter(
    (entry) =>
      entry.message.toLowerCase().includes(needle) ||
      entry.attrs.toLowerCase().includes(needle) ||
      entry.level.toLowerCase().includes(needle),
  );
}

// The line the list area shows when no entry is shown: "No matches." while a filter is typed,
// otherwise "Waiting for log entries…"; empty while entries are shown.
export function emptyText(shown: number, filter: string): string {
  if (shown > 0) return "";
  return filter !== "" ? "No matches." : "Waiting for log entries\u2026";
}

// "12/200": shown entries, then all listed entries.
export function counterText(shown: number, listed: number): string {
  return `${shown}/${listed}`;
}

// The time of an entry on the local clock, HH:MM:SS.mmm (24-hour).
export function localTimeText(time: number): string {
  // A time the clock cannot show (NaN, beyond the date range) reads as the epoch.
  let at = new Date(time);
  if (Number.isNaN(at.getTime())) at = new Date(0);
  const two = (n: number) => String(n).padStart(2, "0");
  return (
    `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}.` +
    String(at.getMilliseconds()).padStart(3, "0")
  );
}

// The colour class of a level text; levels other than the four named share one colour.
export function levelClass(level: string): string {
  switch (level) {
    case "ERROR":
      return "level-error";
    case "WARN":
      return "level-warn";
    case "INFO":
      return "level-info";
    case "DEBUG":
      return "level-debug";
    default:
      return "level-other";
  }
}
