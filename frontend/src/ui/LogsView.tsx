// The logs window: the agent's recent log records, live, newest at the bottom, with a filter,
// an autoscroll switch and "Clear". The list starts from GetLogs and grows by "log" events,
// at most 1000 entries, each seq once.
import { Component } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Bridge } from "../bridge";
import {
  counterText,
  emptyText,
  levelClass,
  localTimeText,
  nextList,
  shownEntries,
  type ListChange,
} from "../logs";
import type { Entry } from "../contract";
import { OutlineButton } from "./blocks";
import { TerminalIcon } from "./icons";

// One line; an entry never changes, so a drawn line is never drawn again.
class LogLine extends Component<{ entry: Entry }> {
  shouldComponentUpdate(next: { entry: Entry }) {
    return next.entry !== this.props.entry;
  }

  render() {
    const { entry } = this.props;
    return (
      <div class="log-line" data-seq={entry.seq}>
        <span class="log-time">{localTimeText(entry.time)}</span>
        <span class={`log-level ${levelClass(entry.level)}`}>{entry.level}</span>
        <span class="log-text">
          <span class="log-message">{entry.message}</span>
          {entry.attrs !== "" && <span class="log-attrs">{` ${entry.attrs}`}</span>}
        </span>
      </div>
    );
  }
}

// Lines are drawn in groups of consecutive arrivals, each in its own block, so that a new
// entry re-renders and lays out only the group it joins (and the oldest group, which loses a
// line at the cap) instead of all 1000 lines.
const kGroupSize = 64;

function sameEntries(a: readonly Entry[], b: readonly Entry[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    if (a[i] !== b[i]) return false;
  }
  return true;
}

class LineGroup extends Component<{ entries: readonly Entry[] }> {
  shouldComponentUpdate(next: { entries: readonly Entry[] }) {
    return !sameEntries(next.entries, this.props.entries);
  }

  render() {
    return (
      <div class="log-group">
        {this.props.entries.map((entry) => (
          <LogLine key={entry} entry={entry} />
        ))}
      </div>
    );
  }
}

// The shown entries cut into groups by arrival number; `arrivals` numbers every listed entry,
// in list order, the first time it is seen.
function groupByArrival(
  listed: readonly Entry[],
  shown: readonly Entry[],
  arrivals: { numbers: WeakMap<Entry, number>; next: number },
): { key: number; entries: Entry[] }[] {
  for (const entry of listed) {
    if (!arrivals.numbers.has(entry)) arrivals.numbers.set(entry, arrivals.next++);
  }
  const groups: { key: number; entries: Entry[] }[] = [];
  for (const entry of shown) {
    const key = Math.floor(arrivals.numbers.get(entry)! / kGroupSize);
    const last = groups[groups.length - 1];
    if (last && last.key === key) last.entries.push(entry);
    else groups.push({ key, entries: [entry] });
  }
  return groups;
}

export function LogsView({ bridge }: { bridge: Bridge }) {
  const [entries, setEntries] = useState<readonly Entry[]>([]);
  const [filter, setFilter] = useState("");
  const [autoscroll, setAutoscroll] = useState(true);
  const listArea = useRef<HTMLDivElement>(null);
  const arrivals = useRef({ numbers: new WeakMap<Entry, number>(), next: 0 });

  const change = (what: ListChange) => setEntries((list) => nextList(list, what));

  useEffect(() => {
    let live = true;
    const end = bridge.on("log", (entry) => change({ kind: "arrival", entry }));
    bridge.getLogs((entries) => {
      if (live) change({ kind: "answer", entries });
    });
    return () => {
      live = false;
      end();
    };
  }, [bridge]);

  // To the very bottom, at once, whenever the list changes or the switch is turned on.
  useLayoutEffect(() => {
    const area = listArea.current;
    if (autoscroll && area) area.scrollTop = area.scrollHeight;
  }, [entries, autoscroll]);

  const shown = useMemo(() => shownEntries(entries, filter), [entries, filter]);
  const groups = useMemo(
    () => groupByArrival(entries, shown, arrivals.current),
    [entries, shown],
  );

  return (
    <main class="dark view logs-view">
      <header class="logs-bar">
        <TerminalIcon class="icon-1rem logs-bar-icon" />
        <h1 class="logs-heading">Logs</h1>
        <span class="logs-counter">{counterText(shown.length, entries.length)}</span>
        <input
          class="logs-filter"
          type="text"
          placeholder="Filter…"
          aria-label="Filter"
          spellcheck={false}
          value={filter}
          onInput={(event) => setFilter(event.currentTarget.value)}
        />
        <label class="logs-autoscroll">
          <input
            type="checkbox"
            checked={autoscroll}
            onChange={(event) => setAutoscroll(event.currentTarget.checked)}
          />
          autoscroll
        </label>
        <OutlineButton onClick={() => change({ kind: "clear" })}>Clear</OutlineButton>
      </header>
      <div class="logs-list" ref={listArea}>
        {shown.length === 0 ? (
          <p class="logs-empty">{emptyText(shown.length, filter)}</p>
        ) : (
          // Lines keyed by the entry itself: the first list may repeat a seq, an entry object
          // is unique.
          groups.map((group) => <LineGroup key={group.key} entries={group.entries} />)
        )}
      </div>
    </main>
  );
}
