-- Procedures are for signed-in callers; the sign-up page's availability check
-- is the one open to anonymous callers, the operator procedures are for the
-- service role only. Repeated here so procedures added since stay closed.
revoke execute on all functions in schema public from public, anon;
grant execute on all functions in schema public to authenticated, service_role;
grant execute on function public.username_available(text) to anon;
revoke execute on function public.operator_suspend_account(uuid, text), public.operator_lift_suspension(uuid),
  public.operator_decide_verification(uuid, text, text, text) from authenticated;
