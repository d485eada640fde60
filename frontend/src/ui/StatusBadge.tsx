// The link status as a badge (badgeFor in status.ts chooses its look): green with a check when connected, red
// when disconnected, and any other status (or none yet) as itself with a turning spinner.
import type { BadgeLook } from "../status";
import { Badge } from "./blocks";
import { CircleCheckIcon, SpinnerIcon } from "./icons";

export function StatusBadge({ look }: { look: BadgeLook }) {
  return (
    <Badge variant={look.variant}>
      {look.icon === "check" && <CircleCheckIcon class="badge-icon" />}
      {look.icon === "spinner" && <SpinnerIcon class="badge-icon spinner" />}
      {look.text}
    </Badge>
  );
}
