// Which view the page shows, chosen once from the location's hash when the page loads: the
// logs view for a hash that begins with "#/logs" (the logs window opens "/#/logs"), the
// status view for everything else. A later change of the hash switches nothing.
export type ViewName = "status" | "logs";

export function viewForHash(hash: string): ViewName {
  return hash.startsWith("#/logs") ? "logs" : "status";
}
