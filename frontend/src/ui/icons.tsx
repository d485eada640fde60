// The five line icons: drawn on a 24-unit square, stroked in the current text colour.
import type { ComponentChildren } from "preact";

interface IconProps {
  class?: string;
}

function LineIcon({ class: className, children }: IconProps & { children: ComponentChildren }) {
  return (
    <svg
      class={className ? `icon ${className}` : "icon"}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="2"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

export function ServerIcon(props: IconProps) {
  return (
    <LineIcon {...props}>
      <rect x="3" y="3" width="18" height="7" rx="2" />
      <rect x="3" y="14" width="18" height="7" rx="2" />
      <path d="M7 6.5h.01M7 17.5h.01" />
    </LineIcon>
  );
}

export function CircleCheckIcon(props: IconProps) {
  return (
    <LineIcon {...props}>
      <circle cx="12" cy="12" r="10" />
      <path d="m8.5 12 2.5 2.5 4.5-5" />
    </LineIcon>
  );
}

// Three quarters of a circle; turned by the style sheet it is the spinner.
export function SpinnerIcon(props: IconProps) {
  return (
    <LineIcon {...props}>
      <path d="M21 12a9 9 0 1 1-9-9" />
    </LineIcon>
  );
}

export function KeyIcon(props: IconProps) {
  return (
    <LineIcon {...props}>
      <circle cx="8" cy="16" r="5" />
      <path d="m11.5 12.5 9-9M17 7l3 3M14.5 9.5l2 2" />
    </LineIcon>
  );
}

export function TerminalIcon(props: IconProps) {
  return (
    <LineIcon {...props}>
      <path d="m4 17 6-5-6-5M12 19h8" />
    </LineIcon>
  );
}
