// The rules of the status view: the badge of a link status, what the view shows for the state
// it holds, and what each event does to that state.
import type { ServiceState } from "./contract";

export type BadgeVariant = "success" | "destructive" | "secondary";
export type BadgeIcon = "check" | "spinner" | "none";

export interface BadgeLook {
  variant: BadgeVariant;
  icon: BadgeIcon;
  text: string;
}

// "connected" and "disconnected" have their own badges; any other status, also none yet, is
// shown as itself ("starting" when empty) with the turning spinner.
export function badgeFor(status: string): BadgeLook {
  if (status === "connected") return { variant: "success", icon: "check", text: "connected" };
  if (status === "disconnected") {
    return { variant: "destructive", icon: "none", text: "disconnected" };
  }
  return { variant: "secondary", icon: "spinner", text: status === "" ? "starting" : status };
}

// What the view shows, top to bottom: the badge; the "Claimed by" line (null: none); the
// claim card's code (null: no card); the system card's lines (null: no card).
export interface StatusScreen {
  badge: BadgeLook;
  claimedBy: string | null;
  claimCode: string | null;
  systemLines: string[] | null;
}

// The screen for the state held, or for none before the first one arrived. Each of the claimer
// and the claim code shows by its own field, so a state with both shows both.
export function statusScreen(state: ServiceState | null): StatusScreen {
  if (state === null) {
    return { badge: badgeFor("starting"), claimedBy: null, claimCode: null, systemLines: null };
  }
  const system = state.identity.device_system;
  const lines = [`${system.computer_name} · ${state.identity.device_platform}`, system.os];
  if (system.linux_system !== "") lines.push(system.linux_system);
  return {
    badge: badgeFor(state.status),
    claimedBy: state.claimed_by !== "" ? state.claimed_by : null,
    claimCode: state.short_code !== "" ? state.short_code : null,
    systemLines: lines,
  };
}

// The events that only ask for the state again (GetState), whose answer replaces it whole.
export const askingEvents = ["status", "short_code", "claimed"] as const;

// What an event does to the view: "state" replaces the state whole with its payload; the
// asking events call GetState; any other event does not concern the view.
export function statusEffect(event: string): "replace" | "ask" | "ignore" {
  if (event === "state") return "replace";
  return (askingEvents as readonly string[]).includes(event) ? "ask" : "ignore";
}
