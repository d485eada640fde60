// The link status as a badge: green with a check when connected, red when disconnected, and
// any other status (or none yet) as itself, "starting" when empty, with a turning spinner.
import { asText } from "../records";
import { Badge } from "./blocks";
import { CircleCheckIcon, SpinnerIcon } from "./icons";

export function StatusBadge({ status }: { status: unknown }) {
  const text = asText(status);
  if (text === "connected") {
    return (
      <Badge variant="success">
        <CircleCheckIcon class="badge-icon" />
        connected
      </Badge>
    );
  }
  if (text === "disconnected") return <Badge variant="destructive">disconnected</Badge>;
  return (
    <Badge variant="secondary">
      <SpinnerIcon class="badge-icon spinner" />
      {text === "" ? "starting" : text}
    </Badge>
  );
}
