// The page's entry: one view, chosen by the hash once at load, drawn into the mount element.
import { render } from "preact";
import { Bridge } from "./bridge";
import { viewForHash } from "./route";
import { shellTransport } from "./shell_transport";
import { LogsView } from "./ui/LogsView";
import { StatusView } from "./ui/StatusView";
import "./styles.css";

const bridge = new Bridge(shellTransport());
const mount = document.getElementById("app");
if (mount) {
  render(
    viewForHash(window.location.hash) === "logs" ? (
      <LogsView bridge={bridge} />
    ) : (
      <StatusView bridge={bridge} />
    ),
    mount,
  );
}
