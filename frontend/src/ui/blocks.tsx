// The building blocks both views use: card, small outline button, badge.
import type { ComponentChildren, JSX } from "preact";

interface BlockProps {
  class?: string;
  children?: ComponentChildren;
}

function classes(base: string, extra?: string): string {
  return extra ? `${base} ${extra}` : base;
}

export function Card({ class: c, children }: BlockProps) {
  return <section class={classes("card", c)}>{children}</section>;
}

export function CardHeader({ class: c, children }: BlockProps) {
  return <div class={classes("card-header", c)}>{children}</div>;
}

export function CardTitle({ class: c, children }: BlockProps) {
  return <h2 class={classes("card-title", c)}>{children}</h2>;
}

export function CardDescription({ class: c, children }: BlockProps) {
  return <p class={classes("card-description", c)}>{children}</p>;
}

export function CardContent({ class: c, children }: BlockProps) {
  return <div class={classes("card-content", c)}>{children}</div>;
}

export function OutlineButton({
  class: c,
  children,
  onClick,
}: BlockProps & { onClick: JSX.MouseEventHandler<HTMLButtonElement> }) {
  return (
    <button type="button" class={classes("button-outline-sm", c)} onClick={onClick}>
      {children}
    </button>
  );
}

export type BadgeVariant = "success" | "destructive" | "secondary";

export function Badge({ variant, children }: { variant: BadgeVariant; children: ComponentChildren }) {
  return <span class={`badge badge-${variant}`}>{children}</span>;
}
