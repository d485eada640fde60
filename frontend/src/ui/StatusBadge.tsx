// The link status as a badge: green with a check when connected, red when disconnected, and
// any other status (or none yet) as itself, "starting" when empty, with a turning spinner.
import { Badge } from "./blocks";
import { CircleCheckIcon, SpinnerIcon } from "./icons";

export function StatusBadge({ status }: { status: string }) {
  if (status === "connected") {
    return (
      <Badge variant="success">
        <CircleCheckIcon class="badge-icon" />
        connected
      </Badge>
    );
  }
  if (status === "disconnected") return <Badge variant="destructive">disconnected</Badge>;
  return (
    <Badge variant="secondary">
      <SpinnerIcon class="badge-icon spinner" />
      {status === "" ? "starting" : status}
    </Badge>
  );
}
