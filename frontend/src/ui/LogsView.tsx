// The logs window: the agent's recent log records, live, newest at the bottom, with a filter,
// an autoscroll switch and "Clear". The list starts from GetLogs and grows by "log" events,
// at most 1000 entries, each seq once.
import { Component } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Bridge } from "../bridge";
import { counterText, levelClass, localTimeText, shownEntries, withArrival } from "../logs";
import { asText, type Entry } from "../records";
import { OutlineButton } from "./blocks";
import { TerminalIcon } from "./icons";

// One line; an entry never changes, so a drawn line is never drawn again.
class LogLine extends Component<{ entry: Entry }> {
  shouldComponentUpdate(next: { entry: Entry }) {
    return next.entry !== this.props.entry;
  }

  render() {
    const { entry } = this.props;
    const attrs = asText(entry.attrs);
    return (
      <div class="log-line" data-seq={asText(entry.seq)}>
        <span class="log-time">{localTimeText(entry.time)}</span>
        <span class={`log-level ${levelClass(entry.level)}`}>{asText(entry.level)}</span>
        <span class="log-text">
          <span class="log-message">{asText(entry.message)}</span>
          {attrs !== "" && <span class="log-attrs">{` ${attrs}`}</span>}
        </span>
      </div>
    );
  }
}

export function LogsView({ bridge }: { bridge: Bridge }) {
  const [entries, setEntries] = useState<readonly Entry[]>([]);
  const [filter, setFilter] = useState("");
  const [autoscroll, setAutoscroll] = useState(true);
  const listArea = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    const end = bridge.on("log", (entry) => setEntries((list) => withArrival(list, entry)));
    bridge.getLogs((answer) => {
      if (live) setEntries(answer);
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
        <OutlineButton onClick={() => setEntries([])}>Clear</OutlineButton>
      </header>
      <div class="logs-list" ref={listArea}>
        {shown.length === 0 ? (
          <p class="logs-empty">{filter !== "" ? "No matches." : "Waiting for log entries…"}</p>
        ) : (
          // Keyed by the entry itself: the first list may repeat a seq, an entry is unique.
          shown.map((entry) => <LogLine key={entry} entry={entry} />)
        )}
      </div>
    </main>
  );
}
