// The main window: link status, claim code, claimer, the machine, and the way to the logs.
// It holds the last state received, replaced whole by every "state" event and every GetState
// answer, whichever arrives last; the three change events only ask for the state again.
import { useEffect, useState } from "preact/hooks";
import type { Bridge } from "../bridge";
import type { ServiceState } from "../contract";
import { askingEvents, statusScreen } from "../status";
import { StatusBadge } from "./StatusBadge";
import { Card, CardContent, CardDescription, CardHeader, CardTitle, OutlineButton } from "./blocks";
import { KeyIcon, ServerIcon, TerminalIcon } from "./icons";

export function StatusView({ bridge }: { bridge: Bridge }) {
  const [state, setState] = useState<ServiceState | null>(null);

  useEffect(() => {
    let live = true;
    const replace = (next: ServiceState) => {
      if (live) setState(next);
    };
    const askAgain = () => bridge.getState(replace);
    const subscriptions = [
      bridge.on("state", replace),
      ...askingEvents.map((event) => bridge.on(event, askAgain)),
    ];
    bridge.getState(replace);
    return () => {
      live = false;
      for (const end of subscriptions) end();
    };
  }, [bridge]);

  const screen = statusScreen(state);

  return (
    <main class="dark view status-view">
      <Card class="header-card">
        <CardHeader class="header-card-header">
          <div class="header-row">
            <CardTitle class="app-title">
              <ServerIcon class="icon-title" />
              Valdry
            </CardTitle>
            <StatusBadge look={screen.badge} />
          </div>
          <CardDescription>ORVI companion · listens on MQTT</CardDescription>
        </CardHeader>
        {screen.claimedBy !== null && (
          <CardContent class="claimed-row">
            <span class="claimed-label">Claimed by</span>
            <span class="claimed-name">{screen.claimedBy}</span>
          </CardContent>
        )}
      </Card>

      {screen.claimCode !== null && (
        <Card class="claim-card">
          <CardHeader class="tight-header">
            <CardTitle class="claim-title">
              <KeyIcon class="icon-1rem" />
              Claim this device
            </CardTitle>
            <CardDescription>Enter this code in the ORVI web UI</CardDescription>
          </CardHeader>
          <CardContent>
            <div class="claim-code">{screen.claimCode}</div>
          </CardContent>
        </Card>
      )}

      {screen.systemLines !== null && (
        <Card class="system-card">
          <CardHeader class="tight-header">
            <CardTitle class="system-title">System</CardTitle>
          </CardHeader>
          <CardContent class="system-lines">
            {screen.systemLines.map((line) => (
              <div>{line}</div>
            ))}
          </CardContent>
        </Card>
      )}

      <OutlineButton class="full-width" onClick={() => bridge.openLogs()}>
        <TerminalIcon class="icon-1rem" />
        View logs
      </OutlineButton>
    </main>
  );
}
